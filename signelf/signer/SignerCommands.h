#pragma once

#include <memory>
#include <string>
#include <vector>

#include "SignerChain.h"
#include "SignerPolicy.h"

namespace qvsignelf {

class CommandRunner;
class WorkFiles;

// The command layer for signers: the commands that read .pfx files, signer
// certificates, keys and chains and check them before the file changes, and
// the signing key of a .pfx file. SignerFacts reads what they print and
// SignerPolicy judges it.

// openssl reads the pass phrase from this variable of its own environment,
// so that it never appears on a command line.
inline constexpr const char* kPassPhraseVariable = "PFX_PASSPHRASE";
inline const std::string kPassSource = std::string("env:") + kPassPhraseVariable;

// The key that makes the file's signature, once every check of it passed.
class SigningKey {
  public:
    virtual ~SigningKey() = default;
    // Signs the data file with SHA-512 into the signature file.
    virtual void sign(CommandRunner& runner, const std::string& dataPath,
                      const std::string& signaturePath) const = 0;
    // The key size in bits, which sizes the signature placeholder; for an EC
    // key the signature itself is longer.
    virtual int bits() const = 0;
};

// Exports the signer certificate, the CA certificates and the private key of
// the .pfx file into their work files, and refuses, before the ELF file
// changes, a signer whose files could not verify (checkSignerFile,
// checkCaFile) and a key that cannot make SHA-512 signatures. A .pfx file that the default
// provider cannot decrypt (RC2, 3DES) is read with openssl's legacy provider.
std::unique_ptr<SigningKey> prepareSigner(CommandRunner& runner, const WorkFiles& files,
                                          const std::string& pfxPath);

// The checks of the signer certificate and of the CA certificates in their
// work files, whichever source wrote them, so that every signer passes the
// same ones. The signer: no private key text, meant to sign code and valid
// now; returns it. The CA certificates: no private key text, a chain whose
// CAs may issue code signers, and the signer's issuer either among them or in
// the trust store, completed from the store (completeChain).
Certificate checkSignerFile(CommandRunner& runner, const WorkFiles& files);
void checkCaFile(CommandRunner& runner, const WorkFiles& files, const Certificate& signer,
                 CaSource source);

// Judges the test command, which signed a few bytes as the file will be
// signed, so that a key that cannot be used with the scheme's digest
// (Ed25519, Ed448, a key bound to other digests) is refused before the file
// changes; `complaint` is the text in which the test complained, empty when
// it signed. The signer's key type says whether the key could sign at all; a
// key of a type that can sign failed for another reason, and that fails with
// openssl's own text.
void requireSigningKey(const std::string& test, const std::string& complaint,
                       const std::string& keyType);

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
