#include <stdexcept>

#include "Console.h"
#include "ElfImage.h"
#include "Flow.h"
#include "Flows.h"
#include "InputEdit.h"
#include "Sections.h"
#include "SignerCertificate.h"
#include "Timestamp.h"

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

// The signing steps proper; the file is edited in place as they go.
void signSteps(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath,
               const std::string& certificatePath, const std::string& tsaServer) {
    const std::string certificate = files.path(suffix::kCertificate);
    const std::string chain = files.path(suffix::kCaChain);
    const std::string privateKey = files.path(suffix::kPrivateKey);
    const std::string placeholder = files.path(suffix::kSignaturePlaceholder);
    const std::string signature = files.path(suffix::kSignature);

    removeSignatureSections(runner, inputPath);
    exportCertificates(runner, certificatePath, "-clcerts", certificate);
    requireCodeSigner(runner, certificate);
    refusePrivateKeyText(runner, certificate, "certificate shouldn't include signing private key.");
    exportCertificates(runner, certificatePath, "-cacerts", chain);
    refusePrivateKeyText(runner, chain, "certificate chain shouldn't include signing private key.");
    addSection(runner, inputPath, section::kCertificate, certificate);
    addSection(runner, inputPath, section::kCaChain, chain);
    exportPrivateKey(runner, certificatePath, privateKey);
    makeZeroFile(runner, placeholder, keySizeBytes(readKeyBits(runner, privateKey, kPassSource)));
    addSection(runner, inputPath, section::kSignature, placeholder);
    if (!tsaServer.empty()) embedTimestamp(runner, files, inputPath, tsaServer);
    signFile(runner, privateKey, signature, inputPath);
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
                       refuseLossySigning(runner, inputPath);
                       InputEdit edit(runner, flow);
                       edit.run([&] {
                           signSteps(runner, flow.files, inputPath, certificatePath, tsaServer);
                           edit.commit();
                           writeOut("Signing complete.\n");
                       });
                       return true;
                   });
}

}  // namespace qvsignelf
