#include <memory>
#include <optional>
#include <stdexcept>

#include "AdvisedError.h"
#include "Console.h"
#include "FlowFrame.h"
#include "Flows.h"
#include "InputEdit.h"
#include "Placeholders.h"
#include "RewriteCheck.h"
#include "Sections.h"
#include "SignerCommands.h"
#include "Timestamp.h"
#include "TokenKey.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

// openssl says nothing when it cannot write its output (a full disk), and an
// empty .signature would make a file that never verifies.
void requireSignatureWritten(const std::string& signaturePath) {
    const std::optional<off_t> size = fileSize(signaturePath);
    if (!size || *size == 0) {
        throw std::runtime_error("the signing command wrote no signature into '" + signaturePath +
                                 "'");
    }
}

// The signing steps proper. The first writes the private copy from the saved
// original; the others edit that copy in place, and the input stays as it was
// until the commit.
void signSteps(CommandRunner& runner, const WorkFiles& files, const SigningOptions& options,
               const SigningKey& key, const InputEdit& edit) {
    const std::string& elf = edit.copyPath();
    const std::string placeholder = files.path(suffix::kSignaturePlaceholder);
    const std::string signature = files.path(suffix::kSignature);

    copyWithoutSignatureSections(runner, edit.originalPath(), elf);
    edit.requireFaithfulRewrite();
    addSection(runner, elf, section::kCertificate, files.path(suffix::kCertificate));
    addSection(runner, elf, section::kCaChain, files.path(suffix::kCaChain));
    makeZeroFile(runner, placeholder, keySizeBytes(key.bits()));
    addSection(runner, elf, section::kSignature, placeholder);
    if (!options.tsaServer.empty()) {
        embedTimestamp(runner, files, elf, options.tsaServer, options.timestampLimits);
    }
    key.sign(runner, elf, signature);
    requireSignatureWritten(signature);
    updateSection(runner, elf, section::kSignature, signature);
}

// keyUri: the URI of --key as read before the flow; none for a .pfx file.
std::unique_ptr<SigningKey> prepareKey(CommandRunner& runner, const WorkFiles& files,
                                       const SigningOptions& options,
                                       const std::optional<KeyUri>& keyUri) {
    if (!keyUri) return prepareSigner(runner, files, options.certificatePath);
    return prepareTokenSigner(runner, files,
                              TokenSigning{*keyUri, options.certificatePath,
                                           options.passPhrase.size(), !options.tsaServer.empty()});
}

// curl would read a server value that begins with "-" as one of its options.
bool isOptionLike(const std::string& tsaServer) { return tsaServer.rfind('-', 0) == 0; }

}  // namespace

bool signElf(const SigningOptions& options) {
    const std::string& inputPath = options.flow.inputPath;
    const std::string& tsaServer = options.tsaServer;
    CommandRunner runner(options.flow.verbose);
    runner.setSecret(kPassPhraseVariable, options.passPhrase);
    // A URI that holds the PIN is refused before any command runs.
    std::optional<KeyUri> keyUri;
    try {
        if (!options.keyUri.empty()) keyUri = readKeyUri(options.keyUri);
    } catch (const AdvisedError& error) {
        reportError(error);
        return false;
    }
    if (isOptionLike(tsaServer)) {
        reportError("invalid time-stamp server '" + readServerAddress(tsaServer).shown +
                    "': it must not begin with '-'");
        return false;
    }
    return runFlow(runner, options.flow.tempDir, inputPath, InputLock::Mode::exclusive,
                   [&](const FlowContext& flow) {
                       refuseLossySigning(flow.lock.fd(), inputPath);
                       const InputReplacement replacement(flow.lock);
                       const std::unique_ptr<SigningKey> key =
                           prepareKey(runner, flow.files, options, keyUri);
                       const InputEdit edit(runner, flow, replacement);
                       signSteps(runner, flow.files, options, *key, edit);
                       edit.commit();
                       writeOut("Signing complete.\n");
                       return true;
                   });
}

}  // namespace qvsignelf
