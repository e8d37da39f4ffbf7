/*
 * Signs an ELF file by running external tools on a private copy and replacing the input only at
 * the end. signElf checks the server value, then does the rest inside runFlow under an exclusive
 * lock: it refuses unsuitable input, exports the signer's files and edits the copy. signSteps
 * fixes the order of that edit, since the time-stamp and the signature each cover the bytes
 * present when they are made.
 */
#include <stdexcept>

#include "Console.h"
#include "FlowFrame.h"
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

void signFile(CommandRunner& runner, const std::string& keyPath, const std::string& signaturePath,
              const std::string& inputPath) {
    runner.runOrThrow("openssl dgst -sha512 -sign " + shellQuote(keyPath) + " -passin " +
                      kPassSource + " -out " + shellQuote(signaturePath) + " " +
                      shellQuote(inputPath));
}

// The signing steps proper. The first writes the private copy from the saved
// original; the others edit that copy in place, and the input stays as it was
// until the commit.
void signSteps(CommandRunner& runner, const WorkFiles& files, const SigningOptions& options,
               int keyBits, const InputEdit& edit) {
    const std::string& elf = edit.copyPath();
    const std::string placeholder = files.path(suffix::kSignaturePlaceholder);
    const std::string signature = files.path(suffix::kSignature);

    copyWithoutSignatureSections(runner, edit.originalPath(), elf);
    // Must come before the first addSection, while the copy differs from the original only by
    // objcopy's rewrite.
    edit.requireFaithfulRewrite();
    addSection(runner, elf, section::kCertificate, files.path(suffix::kCertificate));
    addSection(runner, elf, section::kCaChain, files.path(suffix::kCaChain));
    // The zeros reserve the signature's room before anything is stamped or signed; a 4096-bit RSA
    // key, for example, makes a 512-byte signature.
    makeZeroFile(runner, placeholder, keySizeBytes(keyBits));
    addSection(runner, elf, section::kSignature, placeholder);
    if (!options.tsaServer.empty()) {
        // Comes before signFile so that the signature also covers the time-stamp section.
        embedTimestamp(runner, files, elf, options.tsaServer, options.timestampLimits);
    }
    // Signs the whole copy with the signature section still zero; the real signature then replaces
    // those zeros.
    signFile(runner, files.path(suffix::kPrivateKey), signature, elf);
    updateSection(runner, elf, section::kSignature, signature);
}

// curl would read a server value that begins with "-" as one of its options.
bool isOptionLike(const std::string& tsaServer) { return tsaServer.rfind('-', 0) == 0; }

}  // namespace

bool signElf(const SigningOptions& options) {
    const std::string& inputPath = options.flow.inputPath;
    const std::string& tsaServer = options.tsaServer;
    CommandRunner runner(options.flow.verbose);
    runner.setSecret(kPassPhraseVariable, options.passPhrase);
    if (isOptionLike(tsaServer)) {
        reportError("invalid time-stamp server '" + tsaServer + "': it must not begin with '-'");
        return false;
    }
    return runFlow(runner, options.flow.tempDir, inputPath, InputLock::Mode::exclusive,
                   [&](const FlowContext& flow) {
                       // Reads through the locked descriptor; the path only names the input in the
                       // error.
                       refuseLossySigning(flow.lock.fd(), inputPath);
                       refuseMappedInput(flow.lock.fd(), inputPath);
                       const int keyBits =
                           prepareSigner(runner, flow.files, options.certificatePath);
                       InputEdit edit(runner, flow);
                       edit.run([&] {
                           signSteps(runner, flow.files, options, keyBits, edit);
                           // A step that throws skips this line, so the input keeps its old
                           // contents.
                           edit.commit();
                           writeOut("Signing complete.\n");
                       });
                       return true;
                   });
}

}  // namespace qvsignelf
