#pragma once

#include <string>
#include <vector>

#include "SignerPolicy.h"

namespace qvsignelf {

class CommandRunner;
class WorkFiles;

// The commands that read signers, keys and chains; SignerFacts reads what
// they print and SignerPolicy judges it.

// openssl reads the pass phrase from this variable of its own environment,
// so that it never appears on a command line.
inline constexpr const char* kPassPhraseVariable = "PFX_PASSPHRASE";
inline const std::string kPassSource = std::string("env:") + kPassPhraseVariable;

// Exports the signer certificate, the CA certificates and the private key of
// the .pfx file into their work files, and refuses, before the ELF file
// changes, a signer whose files could not verify: one not meant to sign code
// or not valid now, a chain with a CA that may not issue code signers, a key
// that cannot make SHA-512 signatures, and a .pfx file without the signer's
// issuer when the trust store does not hold it either. A .pfx file that the
// default provider cannot decrypt (RC2, 3DES) is read with openssl's legacy
// provider. Returns the key size in bits.
int prepareSigner(CommandRunner& runner, const WorkFiles& files, const std::string& pfxPath);

// The certificates of a .certificate section dumped to the file, once its
// form is known to be what signing writes: only the lines of openssl's PKCS
// #12 export before the first PEM block, and only PEM certificates, so that
// the certificate that openssl reads from it is the first one listed. Throws
// SignerCertificateError otherwise.
std::vector<Certificate> readSignerSection(CommandRunner& runner,
                                           const std::string& certificatePath);

// Verifies the signer certificate against openssl's default trust store with
// the untrusted list (the embedded CA certificates, or the signer's own file
// when there are none), and then that it and the CA certificates of the chain
// that openssl built are meant for code. Returns false when openssl does not
// report the certificate verified; throws SignerCertificateError for a chain
// that is trusted but unfit, and "error executing" for any text that openssl
// writes on standard error, advising on a chain that ends outside the trust
// store.
bool chainVerifies(CommandRunner& runner, const WorkFiles& files,
                   const std::string& certificatePath, const std::string& untrustedPath,
                   const std::vector<Certificate>& signerCertificates);

}  // namespace qvsignelf
