#pragma once

#include <stdexcept>
#include <string>

namespace qvsignelf {

class CommandRunner;

// A signer certificate file that must not be trusted to sign code. The text
// is a lower-case sentence that names the reason.
class SignerCertificateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Requires the first certificate of the PEM file to be meant to sign code:
// a key usage extension, if any, includes digitalSignature, and an extended
// key usage extension, if any, includes codeSigning or anyExtendedKeyUsage.
// Throws SignerCertificateError "the signer certificate is not meant to sign
// code: <why>" otherwise.
void requireCodeSigner(CommandRunner& runner, const std::string& certificatePath);

// Requires the file to begin as openssl's PKCS #12 export writes it: only
// its "Bag Attributes", attribute, "subject=" and "issuer=" lines before the
// first PEM block, which is a certificate. So the certificate that is checked
// is the first one that a PEM reader lists. Throws SignerCertificateError
// otherwise.
void requireExportedForm(CommandRunner& runner, const std::string& certificatePath);

}  // namespace qvsignelf
