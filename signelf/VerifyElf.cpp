#include "Console.h"
#include "Flow.h"
#include "Flows.h"
#include "Sections.h"

namespace qvsignelf {
namespace {

bool reportFailure(const char* reason) {
    writeErrIfPossible(std::string("Verification failure, ") + reason + '\n');
    return false;
}

// Dumps the section with the copy written to the ".tmp" work file, so that
// the input is only read.
bool dumpFromInput(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath,
                   const char* sectionName, const char* targetSuffix) {
    return dumpSection(runner, inputPath, sectionName, files.path(targetSuffix),
                       shellQuote(files.path(suffix::kImageCopy)));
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
    runner.runOrThrow("openssl dgst -sha512 -verify " + shellQuote(publicKey) + " -signature " +
                      shellQuote(files.path(suffix::kSignature)) + " " + shellQuote(image));
    return runner.output() == "Verified OK\n";
}

// Checks the signer certificate against the default trust store, with the
// embedded CA certificates, if any, as untrusted intermediates.
bool chainVerifies(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath) {
    const std::string certificate = files.path(suffix::kCertificate);
    const std::string chain = files.path(suffix::kCaChain);
    const bool hasChain =
        dumpFromInput(runner, files, inputPath, section::kCaChain, suffix::kCaChain) &&
        !isEmptyFile(chain);
    runner.runOrThrow("openssl verify -untrusted " + shellQuote(hasChain ? chain : certificate) +
                      " " + shellQuote(certificate));
    return runner.output() == certificate + ": OK\n";
}

bool verifySteps(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath) {
    if (!dumpFromInput(runner, files, inputPath, section::kSignature, suffix::kSignature) ||
        !dumpFromInput(runner, files, inputPath, section::kCertificate, suffix::kCertificate)) {
        return reportFailure("Bundle not signed.");
    }
    if (!signatureMatches(runner, files, inputPath)) {
        return reportFailure("Signature does not match.");
    }
    if (!chainVerifies(runner, files, inputPath)) {
        return reportFailure("Certificate chain cannot be verified.");
    }
    writeOut("Verified OK\n");
    return true;
}

}  // namespace

bool verifyElf(std::string inputPath, std::string tempDir, bool verbose) {
    CommandRunner runner(verbose);
    return runFlow(
        runner, tempDir, inputPath, InputLock::Mode::shared,
        [&](const FlowContext& flow) { return verifySteps(runner, flow.files, inputPath); });
}

}  // namespace qvsignelf
