#pragma once

#include <string>

namespace qvsignelf {

class CommandRunner;

// A key's size, which is the size of its signature, and the zero files that
// keep the place of a signature or a time-stamp until it is written.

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
