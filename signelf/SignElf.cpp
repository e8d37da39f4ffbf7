#include <stdexcept>

#include "Console.h"
#include "Flow.h"
#include "Flows.h"
#include "InputEdit.h"
#include "InputUsers.h"
#include "RewriteCheck.h"
#include "Sections.h"
#include "SignerCertificate.h"
#include "Timestamp.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

// openssl reads the pass phrase from this variable of its own environment,
// so that it never appears on a command line.
const char* const kPassPhraseVariable = "PFX_PASSPHRASE";
const char* const kPassSource = "env:PFX_PASSPHRASE";

void exportCertificates(CommandRunner& runner, const std::string& pfxPath, const char* selection,
                        const std::string& outPath) {
    runner.runOrThrow(std::string("openssl pkcs12 ") + selection + " -nokeys -in " +
                      shellQuote(pfxPath) + " -password " + kPassSource + " -out " +
                      shellQuote(outPath));
}

// Refuses an export that would put a private key text into a section.
void refusePrivateKeyText(CommandRunner& runner, const std::string& path, const char* message) {
    runner.run("grep " + shellQuote("PRIVATE KEY") + " " + shellQuote(path));
    if (!runner.output().empty()) throw std::runtime_error(message);
}

void exportPrivateKey(CommandRunner& runner, const std::string& pfxPath,
                      const std::string& keyPath) {
    runner.runOrThrow("openssl pkcs12 -nocerts -in " + shellQuote(pfxPath) + " -passin " +
                      kPassSource + " -passout " + kPassSource + " -out " + shellQuote(keyPath));
}

void signFile(CommandRunner& runner, const std::string& keyPath, const std::string& signaturePath,
              const std::string& inputPath) {
    runner.runOrThrow("openssl dgst -sha512 -sign " + shellQuote(keyPath) + " -passin " +
                      kPassSource + " -out " + shellQuote(signaturePath) + " " +
                      shellQuote(inputPath));
}

// The key type as the certificate's public key names it ("ED25519").
std::string keyType(CommandRunner& runner, const std::string& certificatePath) {
    const std::string label = "Public Key Algorithm: ";
    runner.runOrThrow("openssl x509 -noout -text -in " + shellQuote(certificatePath));
    const auto start = runner.output().find(label);
    if (start == std::string::npos) return "unknown";
    const auto end = runner.output().find('\n', start);
    return runner.output().substr(start + label.size(), end - start - label.size());
}

// True for the key types whose keys openssl dgst signs with SHA-512.
bool signsWithSha512(const std::string& type) {
    return type == "rsaEncryption" || type == "id-ecPublicKey";
}

// Signs a few bytes as the file will be signed, so that a key that openssl
// dgst cannot use with SHA-512 (Ed25519, Ed448, a key bound to other digests)
// is refused before the file changes. A key of a type that can sign failed
// for another reason (a full disk, a broken openssl): that fails as the
// command, with openssl's own text.
void requireSha512SigningKey(CommandRunner& runner, const std::string& keyPath,
                             const std::string& certificatePath) {
    const std::string test = "echo | openssl dgst -sha512 -sign " + shellQuote(keyPath) +
                             " -passin " + kPassSource + " -out /dev/null";
    runner.run(test);
    if (runner.errorOutput().empty()) return;
    const std::string type = keyType(runner, certificatePath);
    if (signsWithSha512(type)) {
        runner.runOrThrow(test);
        return;
    }
    throw std::runtime_error("the signing key cannot make SHA-512 signatures: its type is " + type +
                             " (RSA and EC keys can).");
}

// The signer certificate, once it is known to be fit to sign code now.
Certificate checkedSigner(CommandRunner& runner, const std::string& certificatePath) {
    requireSignerSection(runner, certificatePath);
    const Certificate signer = readCertificates(runner, certificatePath, kSignerSection).front();
    requireCodeSigner(signer);
    requireValidNow(signer);
    return signer;
}

// Exports the certificates and the key into their work files and refuses,
// before the file changes, a signer whose signature could not verify.
// Returns the key size in bits.
int prepareSigner(CommandRunner& runner, const WorkFiles& files,
                  const std::string& certificatePath) {
    const std::string certificate = files.path(suffix::kCertificate);
    const std::string chain = files.path(suffix::kCaChain);
    const std::string privateKey = files.path(suffix::kPrivateKey);

    exportCertificates(runner, certificatePath, "-clcerts", certificate);
    refusePrivateKeyText(runner, certificate, "certificate shouldn't include signing private key.");
    const Certificate signer = checkedSigner(runner, certificate);
    exportCertificates(runner, certificatePath, "-cacerts", chain);
    refusePrivateKeyText(runner, chain, "certificate chain shouldn't include signing private key.");
    if (!isEmptyFile(chain)) {
        requireSigningChain(signer, readCertificates(runner, chain, kCaSection));
    }
    exportPrivateKey(runner, certificatePath, privateKey);
    requireSha512SigningKey(runner, privateKey, certificate);
    return readKeyBits(runner, privateKey, kPassSource);
}

// The signing steps proper; the file is edited in place as they go.
void signSteps(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath,
               int keyBits, const std::string& tsaServer, const InputEdit& edit) {
    const std::string placeholder = files.path(suffix::kSignaturePlaceholder);
    const std::string signature = files.path(suffix::kSignature);

    removeSignatureSections(runner, inputPath);
    edit.requireFaithfulRewrite();
    addSection(runner, inputPath, section::kCertificate, files.path(suffix::kCertificate));
    addSection(runner, inputPath, section::kCaChain, files.path(suffix::kCaChain));
    makeZeroFile(runner, placeholder, keySizeBytes(keyBits));
    addSection(runner, inputPath, section::kSignature, placeholder);
    if (!tsaServer.empty()) embedTimestamp(runner, files, inputPath, tsaServer);
    signFile(runner, files.path(suffix::kPrivateKey), signature, inputPath);
    updateSection(runner, inputPath, section::kSignature, signature);
}

// curl would read a server value that begins with "-" as one of its options.
bool isOptionLike(const std::string& tsaServer) { return tsaServer.rfind('-', 0) == 0; }

}  // namespace

bool signElf(std::string inputPath, std::string tempDir, std::string certificatePath,
             std::string passPhrase, std::string tsaServer, bool verbose) {
    CommandRunner runner(verbose);
    runner.setSecret(kPassPhraseVariable, passPhrase);
    if (isOptionLike(tsaServer)) {
        reportError("invalid time-stamp server '" + tsaServer + "': it must not begin with '-'");
        return false;
    }
    return runFlow(runner, tempDir, inputPath, InputLock::Mode::exclusive,
                   [&](const FlowContext& flow) {
                       refuseLossySigning(flow.lock.fd(), inputPath);
                       refuseMappedInput(flow.lock.fd(), inputPath);
                       const int keyBits = prepareSigner(runner, flow.files, certificatePath);
                       InputEdit edit(runner, flow);
                       edit.run([&] {
                           signSteps(runner, flow.files, inputPath, keyBits, tsaServer, edit);
                           edit.commit();
                           writeOut("Signing complete.\n");
                       });
                       return true;
                   });
}

}  // namespace qvsignelf
