#pragma once

#include <ctime>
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

// The error of a key that cannot make SHA-512 signatures.
SignerCertificateError unusableKey(const std::string& keyType);

// There are two chain rules, as each operation sees a different chain.
// Signing sees only the .pfx file's CA certificates and cannot know which
// chain a verifier will build, so it follows the issuer names through all of
// them; verification judges the one chain that openssl verify built.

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

// True when one of the CA certificates is named as the signer's issuer.
bool holdsIssuer(const Certificate& signer, const std::vector<Certificate>& caCertificates);

// The error of a .pfx file that holds none of the signer's chain, when its
// issuer is not trusted here either: its files could never verify.
SignerCertificateError missingIssuer(const Certificate& signer);

// The name at the top of the signer's path through the CA certificates by
// issuer names: a self-issued root's, or the first issuer that none of them is.
std::string chainTop(const Certificate& signer, const std::vector<Certificate>& caCertificates);

// What to do when a chain that ends at the named root is not trusted here.
std::string untrustedRootAdvice(const std::string& root);

}  // namespace qvsignelf
