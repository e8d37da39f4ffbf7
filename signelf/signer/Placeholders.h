#pragma once

#include <string>

namespace qvsignelf {

class CommandRunner;

// A key's size, from which the length of the signature placeholder comes,
// and the zero files that keep the place of a signature or a time-stamp until
// it is written. The placeholder is key-bits/8 bytes: an RSA signature's
// length, while an EC signature (DER, about twice the key's size) has another;
// the signature section takes the signature's own length when it is written,
// and verification rebuilds the signed image with the same placeholder.

// Key size in bits as openssl prints it. With a pass-phrase source the key is
// read as a private key, without one as a public key. Fails with "stoi" when
// the printout holds no number.
int readKeyBits(CommandRunner& runner, const std::string& keyPath,
                const std::string& passSource = {});

// Length of the signature placeholder for a key of keyBits bits, as text.
std::string keySizeBytes(int keyBits);

// Makes the file hold exactly `length` zero bytes, whatever it held before;
// `length` is a shell word that gives the number.
void makeZeroFile(CommandRunner& runner, const std::string& path, const std::string& length);

// The same for a file that does not exist yet, in one step less.
void makeNewZeroFile(CommandRunner& runner, const std::string& path, const std::string& length);

}  // namespace qvsignelf
