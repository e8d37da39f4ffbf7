#pragma once

#include <string>

#include "Timestamp.h"

namespace qvsignelf {

// The three operations of the tool. Each returns true on success and false
// after it has reported its own failure. Errors raised before its work begins
// (no SHELL) or by its final clean-up reach the caller.

// What every operation is told: the ELF file, the directory for its private
// work directory, and whether to echo each command with its texts.
struct FlowOptions {
    std::string inputPath;
    std::string tempDir;
    bool verbose = false;
};

// What signing is told beside: the .pfx file (with --key: the file of the
// certificates, if any), the PKCS#11 URI of a key on a token (none when
// empty), the pass phrase or the token's PIN, the time-stamp server (none
// when empty) and how long its exchange may wait.
struct SigningOptions {
    FlowOptions flow;
    std::string certificatePath;
    std::string keyUri;
    std::string passPhrase;
    std::string tsaServer;
    TimestampLimits timestampLimits;
};

// Prints the certificates embedded in .certificate.
bool printCertificates(const FlowOptions& options);

// Signs the ELF file in place; refuses an input whose rewrite would lose
// data, and on failure leaves the file as it was.
bool signElf(const SigningOptions& options);

// Checks the signature over the rebuilt signed image, that the file is
// byte for byte the signed file that image and signature make, and that the
// signer chains to openssl's default trust store and is meant to sign code.
// Never writes the ELF file.
bool verifyElf(const FlowOptions& options);

}  // namespace qvsignelf
