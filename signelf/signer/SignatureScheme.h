#pragma once

#include <string>

namespace qvsignelf {

// The one signature scheme: openssl dgst with one digest, for a key in a
// .pfx file and a key on a token alike. The time-stamp request names the
// same digest.
inline constexpr const char* kDigestOption = "-sha512";

// openssl dgst's command lines, of shell words already quoted: signing with
// the key that keyOptions name (-sign and its key, pass source and engine),
// and verifying with a public key file, which prints "Verified OK" when the
// signature holds. Without a data file they read standard input.
std::string signCommand(const std::string& keyOptions, const std::string& signatureWord,
                        const std::string& dataWord = {});
std::string verifyCommand(const std::string& publicKeyWord, const std::string& signatureWord,
                          const std::string& dataWord = {});

// The command over the test data, a newline: a test signature, signed as the
// file will be, shows that a key can sign and that a certificate is its own.
std::string overTestData(const std::string& commandLine);

}  // namespace qvsignelf
