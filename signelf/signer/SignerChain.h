#pragma once

#include <string>
#include <vector>

#include "CommandRunner.h"
#include "SignerFacts.h"
#include "SignerPolicy.h"

namespace qvsignelf {

class WorkFiles;

// The signer's path as openssl verify builds it (by key identifiers and
// signatures) from the signer up through the CA certificates that come with
// it and the trust store here (TrustStore.h), and what rests on that path:
// the completion of .cachain, the revocation check and the check of the
// signed file before it is committed. A certificate of the path is checked
// against its issuer's CRLs wherever a directory of the store holds them
// ("<hash>.r0", "<hash>.r1", ...), all of them at once, so that openssl takes
// the newest; without one, what that issuer issued is not checked for
// revocation, and nothing is fetched from the network.

// Prints every certificate of the PEM file, in order.
CommandResult certificatePrintout(CommandRunner& runner, const std::string& path);

// Copies the certificate at that place of the PEM file (0 for the first)
// into the target file, as one PEM block.
void copyCertificate(CommandRunner& runner, const std::string& path, size_t index,
                     const std::string& target);

// Writes to chainPath what goes into .cachain: the certificates of
// candidatesPath (none when it is empty), whose printout gave the candidates,
// then every CA certificate that the
// trust store holds on the signer's path, up to a self-signed root and
// without it, so that the file verifies wherever only that root is trusted.
// The signer certificate is the first of the ".crt" work file; candidatesPath
// may be chainPath. The CA certificates of a .pfx or certificate file go in as given;
// a token's other certificates only where they are CAs of the signer's path,
// since a token may hold unrelated ones. Where the path does not reach the
// trust store here (a root that only the verifying machines trust, an issuer
// that only they hold), it is taken as far as it goes. The top of the path
// is left in its work file for requireVerifiesFromTop(). Throws
// SignerCertificateError before anything is written when neither holds the
// signer's issuer, and when a CRL of the store revokes a certificate of the
// path.
void completeChain(CommandRunner& runner, const WorkFiles& files, const Certificate& signer,
                   const std::vector<Certificate>& candidates, const std::string& candidatesPath,
                   const std::string& chainPath, CaSource source = CaSource::pfxFile);

// Throws SignerCertificateError when the signer certificate and the CA
// certificates that the signed ELF file carries do not verify with only the
// top of the signer's path that completeChain() found trusted (the root, or
// the last certificate found where the path stops short), so that a file
// whose .cachain would not lead a clean machine to that top is never
// committed. Reads the sections from the file.
void requireVerifiesFromTop(CommandRunner& runner, const WorkFiles& files,
                            const std::string& elfPath);

// Throws SignerCertificateError when a CRL of the store revokes a certificate
// of the chain that openssl verify built for the signer certificate (the
// first of signerPath) through the untrusted list, whose printout gave the
// untrusted certificates, and the store (its CAs from the issuer up, as
// readVerifiedChain() reads them). Without any CRL in the store, no command
// runs.
void requireUnrevoked(CommandRunner& runner, const WorkFiles& files, const Certificate& signer,
                      const std::string& signerPath, const std::string& untrustedPath,
                      const std::vector<Certificate>& untrusted, const std::vector<ChainCa>& chain);

// Throws SignerCertificateError when a CRL of the store revokes a certificate
// of the path of the time-stamp authority that signed the reply: its
// certificate that is meant for time-stamping, up through the reply's other
// certificates and the store, as openssl verify builds it. Without any CRL in
// the store, no command runs.
void requireAuthorityUnrevoked(CommandRunner& runner, const WorkFiles& files,
                               const std::string& replyPath);

}  // namespace qvsignelf
