#pragma once

#include <ctime>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CommandError.h"

namespace qvsignelf {

// The facts of certificates, chains and .pfx files as openssl prints them.
// Only reading lives here; what the facts allow is SignerPolicy's to judge.

// A signer, key or chain that must not be trusted to sign code. The text is
// a lower-case sentence that names the reason; the error output is that of
// the openssl command whose printout showed it, if any.
class SignerCertificateError : public CommandError {
  public:
    explicit SignerCertificateError(const std::string& text, std::string errorOutput = {})
        : CommandError(text, std::move(errorOutput)) {}
};

// The name option of every openssl command whose names are compared with
// those of a certificate printout: the form that openssl's text printout of a
// certificate uses, one line per name, control characters escaped.
inline constexpr const char* kNameOption = "-nameopt compat";

// The text of a file that a tool wrote (a work file, a file of the trust
// store), read as its printout would be. Throws SignerCertificateError when
// it cannot be read.
std::string fileText(const std::string& path);

// What the checks read of one certificate.
struct Certificate {
    std::string subject;
    std::string issuer;
    std::time_t notBefore = 0;
    std::time_t notAfter = 0;
    // The public key algorithm as openssl names it ("rsaEncryption").
    std::string keyType;
    // The names that an extension lists; none when the certificate lacks it.
    std::optional<std::vector<std::string>> basicConstraints;
    std::optional<std::vector<std::string>> keyUsage;
    std::optional<std::vector<std::string>> extendedKeyUsage;
    // The key identifiers, as openssl prints them ("9A:9E:..."); empty when
    // the certificate names none.
    std::string subjectKeyId;
    std::string authorityKeyId;
};

// The certificates of the text printout of "openssl storeutl -noout -text
// -certs", in order. Only lines at the places where openssl prints a field are
// read, so no text that a certificate carries elsewhere can pass for one.
// Returns nothing when a certificate lacks a readable subject, issuer or
// validity period.
std::optional<std::vector<Certificate>> readCertificatePrintout(const std::string& printout);

// One CA certificate of a chain that "openssl verify -show_chain" built.
struct ChainCa {
    std::string name;
    // Taken from the untrusted list, not from the trust store.
    bool fromUntrusted = false;
};

// What "openssl verify -show_chain" printed on standard output for the
// certificate at certificatePath: nothing when the certificate did not verify,
// otherwise the CA certificates above it, in order from its issuer up. Throws
// SignerCertificateError for a printout without a chain or with a line it should
// not have.
std::optional<std::vector<ChainCa>> readVerifiedChain(const std::string& printout,
                                                      const std::string& certificatePath);

// Where openssl verify's chain stopped when it did not reach the trust store:
// the depth of the last certificate it found (0 for the certificate itself)
// and that certificate's subject, which openssl prints on the line before the
// error; and whether it is self-signed.
struct ChainStop {
    size_t depth = 0;
    std::string name;
    bool selfSigned = false;
};

// The stop of the chain that openssl verify's standard error reports: an
// issuer that none holds, or a self-signed certificate that is not trusted.
// Nothing for any other error.
std::optional<ChainStop> readChainStop(const std::string& verifyErrors);

// The depth at which openssl verify -crl_check found a certificate revoked
// (0 for the certificate itself); nothing when it did not.
std::optional<size_t> revokedDepth(const std::string& verifyErrors);

// True when openssl verify's standard error says that the chain does not reach
// a certificate of the trust store: an issuer that none holds, or a root that
// is not trusted.
bool chainEndsOutsideTrustStore(const std::string& verifyErrors);

// The revocation date of the certificate of that serial ("serial=1A2B", as
// openssl x509 -serial prints it) in the text printout of a CRL; none when the
// printout does not list it.
std::optional<std::time_t> revocationDate(const std::string& crlPrintout,
                                          const std::string& serial);

// The "Last Update" date of the text printout of a CRL; none when it gives
// none.
std::optional<std::time_t> crlLastUpdate(const std::string& crlPrintout);

// The attributes of one certificate of openssl pkcs12's export, from the
// lines before its PEM block: the ID that pairs it with its key, and the
// entry's name. Each is empty when the export shows none.
struct PfxEntry {
    std::string localKeyId;
    std::string friendlyName;
};

// The entries of openssl pkcs12's export of certificates, one per PEM block,
// in order.
std::vector<PfxEntry> readPfxEntries(const std::string& exportText);

// openssl pkcs12's standard error without its warning about a file that has
// no MAC, which it reads all the same.
std::string withoutMacWarning(const std::string& pkcs12Errors);

// True when openssl pkcs12 could not read the file with its default provider
// because it is encrypted with an algorithm of the legacy provider (RC2, 3DES).
bool needsLegacyProvider(const std::string& pkcs12Errors);

// True when openssl pkcs12 found that the pass phrase does not open the file.
bool isWrongPassPhrase(const std::string& pkcs12Errors);

}  // namespace qvsignelf
