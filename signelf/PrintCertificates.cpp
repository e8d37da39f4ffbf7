/*
 * Prints the certificates stored in a signed file as text. The certificate section is dumped to a
 * work file, openssl turns that into a listing, and the listing is written out only once it is
 * known to show a certificate. A missing or undumpable section is reported and gives false, while
 * later failures throw.
 */
#include <stdexcept>

#include "Console.h"
#include "FlowFrame.h"
#include "Flows.h"
#include "Sections.h"

namespace qvsignelf {
namespace {

// objcopy's complaint about a file that it cannot dump from.
bool unableToGetCertificates(const CommandRunner& runner) {
    writeErrIfPossible("Unable to get certificates.\n" + runner.errorOutput() + '\n');
    return false;
}

bool dumpCertificates(CommandRunner& runner, const std::string& inputPath,
                      const std::string& certificate) {
    // The copy goes to /dev/null: only the dumped section is wanted.
    try {
        if (!dumpSection(runner, inputPath, section::kCertificate, certificate, "/dev/null")) {
            writeErrIfPossible("No certificates found. Bundle not signed.\n");
            return false;
        }
    } catch (const SectionUnreadable&) {
        return unableToGetCertificates(runner);
    }
    // A dump that succeeded but left text on the error output still counts as a failure, and that
    // text is shown.
    return runner.errorOutput().empty() || unableToGetCertificates(runner);
}

bool listCertificates(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath) {
    const std::string certificate = files.path(suffix::kCertificate);
    // The reason has already been printed here, so false is passed on without another message.
    if (!dumpCertificates(runner, inputPath, certificate)) return false;
    // crl2pkcs7 wraps the certificates in one PKCS#7 structure because pkcs7 -print_certs lists
    // every certificate in it, where openssl x509 would show just the first.
    runner.runOrThrow("openssl crl2pkcs7 -nocrl -certfile " + shellQuote(certificate) +
                      " | openssl pkcs7 -print_certs -text -noout");
    // Only a listing that shows a certificate is one.
    if (runner.output().find("Certificate:") == std::string::npos) {
        throw std::runtime_error("the .certificate section holds no certificate");
    }
    writeOut(runner.output() + "All certificates printed.\n");
    return true;
}

}  // namespace

bool printCertificates(std::string inputPath, std::string tempDir, bool verbose) {
    CommandRunner runner(verbose);
    // The input is only read, so a shared lock is enough.
    return runFlow(
        runner, tempDir, inputPath, InputLock::Mode::shared,
        [&](const FlowContext& flow) { return listCertificates(runner, flow.files, inputPath); });
}

}  // namespace qvsignelf
