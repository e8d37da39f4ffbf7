#pragma once

#include <string>

namespace qvsignelf {

// The three operations of the tool. Each returns true on success and false
// after it has reported its own failure. Errors raised before its work begins
// (no SHELL) or by its final clean-up reach the caller.

// Prints the certificates embedded in .certificate.
bool printCertificates(std::string inputPath, std::string tempDir, bool verbose);

// Signs the ELF file in place; refuses an input whose rewrite would lose
// data, and on failure leaves the file as it was.
bool signElf(std::string inputPath, std::string tempDir, std::string certificatePath,
             std::string passPhrase, std::string tsaServer, bool verbose);

// Checks the signature over the rebuilt signed image, that the file is
// byte for byte the signed file that image and signature make, and that the
// signer chains to openssl's default trust store and is meant to sign code.
// Never writes the ELF file.
bool verifyElf(std::string inputPath, std::string tempDir, bool verbose);

}  // namespace qvsignelf
