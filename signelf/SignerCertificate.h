#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qvsignelf {

class CommandRunner;

// A signer certificate file that must not be trusted to sign code. The text
// is a lower-case sentence that names the reason.
class SignerCertificateError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The name option of every openssl command whose names the checks compare:
// one line per name, control characters escaped.
inline constexpr const char* kNameOption = "-nameopt RFC2253";

// What the checks read of one certificate, as openssl x509 prints it.
struct Certificate {
    std::string subject;
    std::string issuer;
    // ISO 8601 in UTC: "YYYY-MM-DD HH:MM:SSZ".
    std::string notBefore;
    std::string notAfter;
    // The names that an extension lists; none when the certificate lacks it.
    std::optional<std::vector<std::string>> basicConstraints;
    std::optional<std::vector<std::string>> keyUsage;
    std::optional<std::vector<std::string>> extendedKeyUsage;
};

// Requires the signer certificate section (or its export) to be what signing
// writes: only the lines of openssl's PKCS #12 export ("Bag Attributes",
// attribute, "subject=" and "issuer=" lines) before the first PEM block, and
// only PEM certificates. So the certificate that openssl reads from it is the
// first one that a PEM reader lists. Throws SignerCertificateError otherwise.
void requireSignerSection(CommandRunner& runner, const std::string& certificatePath);

// What readCertificates() names in its error.
inline constexpr const char* kSignerSection = "the signer certificate section";
inline constexpr const char* kCaSection = "the CA certificate section";

// Every certificate of the PEM file, in order, read as the certificate
// listing reads them. Throws SignerCertificateError "<holder> holds a
// certificate that does not decode." when openssl cannot read one of them.
std::vector<Certificate> readCertificates(CommandRunner& runner, const std::string& path,
                                          const std::string& holder);

// Requires the certificate to be meant to sign code: not a CA certificate; a
// key usage extension, if any, includes digitalSignature; an extended key
// usage extension, if any, includes codeSigning or anyExtendedKeyUsage.
// Throws SignerCertificateError "the signer certificate is not meant to sign
// code: <why>" otherwise.
void requireCodeSigner(const Certificate& signer);

// Requires the signer certificate to be valid now, so that what it signs
// verifies; throws SignerCertificateError naming the date it is not valid
// after or before.
void requireValidNow(const Certificate& signer);

// Requires every CA certificate on the signer's path through the given CA
// certificates, found by issuer names, to allow code signing (see
// requireCodeSigningChain). Throws SignerCertificateError naming the CA.
void requireSigningChain(const Certificate& signer, const std::vector<Certificate>& caCertificates);

// Requires every CA certificate of the chain that openssl verify built to
// allow code signing: an extended key usage extension, if any, includes
// codeSigning or anyExtendedKeyUsage. chainPrintout is what "openssl verify
// -show_chain" printed with kNameOption; the certificates are those of its
// untrusted list, where each CA that openssl took from that list must be
// found by its name. A CA of the trust store that the list does not hold is
// the trust store's to vouch for. Throws SignerCertificateError naming the CA.
void requireCodeSigningChain(const std::string& chainPrintout,
                             const std::vector<Certificate>& untrusted);

}  // namespace qvsignelf
