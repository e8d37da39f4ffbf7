#include "Console.h"
#include "Flow.h"
#include "Flows.h"
#include "Sections.h"

namespace qvsignelf {
namespace {

bool listCertificates(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath) {
    const std::string certificate = files.path(suffix::kCertificate);
    // The copy goes to /dev/null: only the dumped section is wanted.
    if (!dumpSection(runner, inputPath, section::kCertificate, certificate, "/dev/null")) {
        writeErrIfPossible("No certificates found. Bundle not signed.\n");
        return false;
    }
    if (!runner.errorOutput().empty()) {
        writeErrIfPossible("Unable to get certificates.\n" + runner.errorOutput() + '\n');
        return false;
    }
    runner.runOrThrow("openssl crl2pkcs7 -nocrl -certfile " + shellQuote(certificate) +
                      " | openssl pkcs7 -print_certs -text -noout");
    writeOut(runner.output() + "All certificates printed.\n");
    return true;
}

}  // namespace

bool printCertificates(std::string inputPath, std::string tempDir, bool verbose) {
    CommandRunner runner(verbose);
    return runFlow(
        runner, tempDir, inputPath, InputLock::Mode::shared,
        [&](const FlowContext& flow) { return listCertificates(runner, flow.files, inputPath); });
}

}  // namespace qvsignelf
