#pragma once

#include <string>

#include "CommandRunner.h"
#include "SignerPolicy.h"

namespace qvsignelf {

class WorkFiles;

// The signer's path up to its root, found by issuer names: first among the
// CA certificates that come with the signer, then in the trust store here
// (TrustStore.h). A certificate of the path is checked against its issuer's
// CRL wherever a directory of the store holds one ("<hash>.r0"); without one,
// revocation is not checked, and nothing is fetched from the network.

// Prints every certificate of the PEM file, in order.
CommandResult certificatePrintout(CommandRunner& runner, const std::string& path);

// Copies the certificate at that place of the PEM file (0 for the first)
// into the target file, as one PEM block.
void extractCertificate(CommandRunner& runner, const std::string& path, size_t index,
                        const std::string& target);

// Writes to chainPath what goes into .cachain: the certificates of
// candidatesPath (none when it is empty), then every CA certificate
// that the trust store holds on the signer's path, up to a self-signed root
// and without it, so that the file verifies wherever only that root is
// trusted. The signer certificate is the first of signerPath; candidatesPath
// may be chainPath. The CA certificates of a .pfx or certificate file go in as
// given; a token's other certificates only where they are CAs of the
// signer's path, since a token may hold unrelated ones. Throws SignerCertificateError before
// anything is written when neither holds the signer's issuer, and when a CRL of the store revokes a
// certificate of the path. A path that stops above the signer, at a CA whose issuer neither holds,
// is taken as far as it goes: that issuer may be a root that only the verifying machines trust.
void completeChain(CommandRunner& runner, const WorkFiles& files, const std::string& signerPath,
                   const std::string& candidatesPath, const std::string& chainPath,
                   CaSource source = CaSource::pfxFile);

// Throws SignerCertificateError when a CRL of the store revokes a certificate
// of the signer's path through the untrusted list and the store; a path that
// stops short is left to openssl verify to judge.
void requireUnrevoked(CommandRunner& runner, const WorkFiles& files, const std::string& signerPath,
                      const std::string& untrustedPath);

}  // namespace qvsignelf
