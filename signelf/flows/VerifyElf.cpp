#include <cctype>
#include <stdexcept>

#include "Console.h"
#include "FlowFrame.h"
#include "Flows.h"
#include "Placeholders.h"
#include "Sections.h"
#include "SignatureScheme.h"
#include "SignerCommands.h"

namespace qvsignelf {
namespace {

const char* const kSignatureMismatch = "Signature does not match.";
const char* const kChainFailure = "Certificate chain cannot be verified.";

// Writes the failure line, and the line that says why when there is one.
bool reportFailure(const char* reason, std::string detail = {}) {
    if (!detail.empty()) detail += '\n';
    writeErrIfPossible(std::string("Verification failure, ") + reason + '\n' + detail);
    return false;
}

// The error's text as a sentence of its own.
std::string capitalized(const char* text) {
    std::string sentence = text;
    if (!sentence.empty()) sentence[0] = static_cast<char>(std::toupper(sentence[0]));
    return sentence;
}

// Dumps the section with the copy written to the ".tmp" work file, so that
// the input is only read.
bool dumpFromInput(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath,
                   const char* sectionName, const char* targetSuffix) {
    return dumpSection(runner, inputPath, sectionName, files.path(targetSuffix),
                       shellQuote(files.path(suffix::kImageCopy)))
        .has_value();
}

// Rebuilds the signed image in the ".tmp" copy and checks the dumped
// signature over it with the certificate's public key.
bool signatureMatches(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath) {
    const std::string publicKey = files.path(suffix::kPublicKey);
    const std::string placeholder = files.path(suffix::kSignaturePlaceholder);
    const std::string image = files.path(suffix::kImageCopy);

    runner.runOrThrow("openssl x509 -in " + shellQuote(files.path(suffix::kCertificate)) +
                      " -pubkey -noout > " + shellQuote(publicKey));
    makeZeroFile(runner, placeholder, keySizeBytes(readKeyBits(runner, publicKey)));
    updateSectionIntoCopy(runner, inputPath, section::kSignature, placeholder, image);
    return runner
               .runOrThrow(verifyCommand(shellQuote(publicKey),
                                         shellQuote(files.path(suffix::kSignature)),
                                         shellQuote(image)))
               .output == "Verified OK\n";
}

// True when cmp finds the files alike. It writes " differ: " on standard
// output, or "EOF on" on standard error when one file is the start of the
// other; any other text on standard error means that it could not compare.
bool sameBytes(CommandRunner& runner, const std::string& onePath, const std::string& otherPath) {
    const std::string commandLine = "cmp " + shellQuote(onePath) + " " + shellQuote(otherPath);
    const CommandResult comparison = runner.run(commandLine);
    const bool shorter = comparison.errorOutput.find("EOF on") != std::string::npos;
    if (!comparison.errorOutput.empty() && !shorter) {
        throw CommandError("error executing " + commandLine, comparison.errorOutput);
    }
    return comparison.output.empty() && comparison.errorOutput.empty();
}

// Puts the dumped signature back into the signed image, written into a file
// of its own (so that objcopy need not copy it back over the image), and
// compares the result with the input. Only the signed image and the signature
// make up the rebuilt file, so a file that passes is exactly the one that
// signing wrote: no byte that objcopy leaves out or recomputes can differ
// from it.
bool wholeFileIsSigned(CommandRunner& runner, const FlowContext& flow,
                       const std::string& inputPath) {
    const std::string rebuilt = flow.privateDirectory.path() + "/" + kRebuiltFileName;
    updateSectionIntoCopy(runner, flow.files.path(suffix::kImageCopy), section::kSignature,
                          flow.files.path(suffix::kSignature), rebuilt);
    return sameBytes(runner, inputPath, rebuilt);
}

// Verifies the signer's chain with the embedded CA certificates as the
// untrusted list; an empty or missing .cachain leaves the signer's own file.
bool chainVerifiesFromInput(CommandRunner& runner, const WorkFiles& files,
                            const std::string& inputPath,
                            const std::vector<Certificate>& signerCertificates) {
    const std::string certificate = files.path(suffix::kCertificate);
    const std::string chain = files.path(suffix::kCaChain);
    const bool hasChain =
        dumpFromInput(runner, files, inputPath, section::kCaChain, suffix::kCaChain) &&
        !isEmptyFile(chain);
    return chainVerifies(runner, files, certificate, hasChain ? chain : certificate,
                         signerCertificates);
}

bool verifySteps(CommandRunner& runner, const FlowContext& flow, const std::string& inputPath) {
    const WorkFiles& files = flow.files;
    if (!dumpFromInput(runner, files, inputPath, section::kSignature, suffix::kSignature) ||
        !dumpFromInput(runner, files, inputPath, section::kCertificate, suffix::kCertificate)) {
        return reportFailure("Bundle not signed.");
    }
    try {
        // Its form is checked before any command reads a key or a certificate
        // from it, so that a malformed section always fails for the same reason.
        const std::vector<Certificate> signerCertificates =
            readSignerSection(runner, files.path(suffix::kCertificate));
        if (!signatureMatches(runner, files, inputPath)) return reportFailure(kSignatureMismatch);
        if (!wholeFileIsSigned(runner, flow, inputPath)) {
            return reportFailure(kSignatureMismatch,
                                 "The file holds bytes that the signature does not cover.");
        }
        if (!chainVerifiesFromInput(runner, files, inputPath, signerCertificates)) {
            return reportFailure(kChainFailure);
        }
    } catch (const SignerCertificateError& unfit) {
        return reportFailure(kChainFailure, capitalized(unfit.what()));
    }
    writeOut("Verified OK\n");
    return true;
}

}  // namespace

bool verifyElf(const FlowOptions& options) {
    CommandRunner runner(options.verbose);
    return runFlow(
        runner, options.tempDir, options.inputPath, InputLock::Mode::shared,
        [&](const FlowContext& flow) { return verifySteps(runner, flow, options.inputPath); });
}

}  // namespace qvsignelf
