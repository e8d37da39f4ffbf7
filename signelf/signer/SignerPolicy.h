#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "SignerFacts.h"

namespace qvsignelf {

// Which signers, keys and chains make files that verify. Every rule judges
// facts that SignerFacts read; none runs a command.

// Requires the certificate to be meant to sign code: not a CA certificate; a
// key usage extension, if any, includes digitalSignature; an extended key
// usage extension, if any, includes codeSigning or anyExtendedKeyUsage.
void requireCodeSigner(const Certificate& signer);

// Requires the signer certificate to be valid at the time, so that what it
// signs then verifies; the error names the date it is not valid after or
// before.
void requireValidAt(const Certificate& signer, std::time_t now);

// True for the key types whose keys openssl dgst signs with SHA-512.
bool signsWithSha512(const std::string& keyType);

// True when requireCodeSigner() accepts the certificate.
bool isCodeSigner(const Certificate& certificate);

// A .pfx file with several keys: the place of the only certificate among
// theirs that is a code signer. Throws SignerCertificateError, naming the
// entries and how to export one, when none or several are.
size_t onlyCodeSigner(const std::string& pfxPath, const std::vector<Certificate>& certificates,
                      const std::vector<PfxEntry>& entries);

// What standard error says about the code signer chosen from several keys.
std::string chosenSignerNote(const std::string& pfxPath, size_t keys, const Certificate& signer,
                             const PfxEntry& entry);

// The errors of a .pfx file without a signer: no private key at all, or a
// key without its certificate.
SignerCertificateError noPrivateKey(const std::string& pfxPath);
SignerCertificateError keyWithoutCertificate(const std::string& pfxPath);

// The certificate of a time-stamp reply's certificates that is meant for
// time-stamping: its signer's; when none is, the one that issued none of the
// others; null for none.
const Certificate* timeStampingCertificate(const std::vector<Certificate>& certificates);

// The error of a key that cannot make SHA-512 signatures.
SignerCertificateError unusableKey(const std::string& keyType);

// There are two chain rules, as each operation sees a different chain.
// Signing sees only the .pfx file's CA certificates and cannot know which
// chain a verifier will build, so it follows the issuer names through all of
// them; verification judges the one chain that openssl verify built.

// Requires the CA certificate to allow code signing: an extended key usage
// extension, if any, includes codeSigning or anyExtendedKeyUsage.
void requireCaAllowsCodeSigning(const Certificate& ca);

// Signing: requires every CA certificate on the signer's path through the
// given CA certificates, found by issuer names, to allow code signing: an
// extended key usage extension, if any, includes codeSigning or
// anyExtendedKeyUsage.
void requireSigningChain(const Certificate& signer, const std::vector<Certificate>& caCertificates);

// Verification: requires every CA certificate of the chain that openssl built
// to allow code signing. The certificates are those of its untrusted list,
// where each CA that openssl took from that list must be found by its name. A
// CA of the trust store that the list does not hold is the trust store's to
// vouch for.
void requireCodeSigningChain(const std::vector<ChainCa>& chain,
                             const std::vector<Certificate>& untrusted);

// Where the CA certificates that come with the signer were read from.
enum class CaSource { pfxFile, certificateFile, token };

// The error of a source that holds none of the signer's chain, when its
// issuer is not trusted here either: its files could never verify. The advice
// says how that source gets the chain.
SignerCertificateError missingIssuer(const Certificate& signer,
                                     CaSource source = CaSource::pfxFile);

// The error of a certificate of the signer's path that its issuer's CRL
// revokes, with the date of the revocation when the CRL gives one.
SignerCertificateError revokedCertificate(const Certificate& revoked,
                                          std::optional<std::time_t> date,
                                          const std::string& crlPath);

// The name at the top of the signer's path through the CA certificates by
// issuer names: a self-issued root's, or the first issuer that none of them is.
std::string chainTop(const Certificate& signer, const std::vector<Certificate>& caCertificates);

// The last certificate of that path: the self-issued root, or the one whose
// issuer none of them is.
Certificate chainStop(const Certificate& signer, const std::vector<Certificate>& caCertificates);

// What to do when the signer's chain through the CA certificates does not
// reach the trust store here: trust its root, when the chain ends at a
// self-signed one; otherwise supply the issuer that is missing where the
// chain stops.
std::string untrustedChainAdvice(const Certificate& signer,
                                 const std::vector<Certificate>& caCertificates);

}  // namespace qvsignelf
