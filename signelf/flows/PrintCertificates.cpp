/*
 * Prints the certificates that a signed ELF file carries. Inside runFlow, the section is first
 * dumped to the ".crt" work file, and openssl then turns that file into text, which is written out
 * once it is seen to show a certificate. A failed dump is reported here and ends in false, while a
 * later failure is thrown for runFlow to report.
 */
#include <optional>
#include <stdexcept>

#include "Console.h"
#include "FlowFrame.h"
#include "Flows.h"
#include "Sections.h"

namespace qvsignelf {
namespace {

// objcopy's complaint about a file that it cannot dump from.
bool unableToGetCertificates(const std::string& errorOutput) {
    // The fixed false lets a caller report and fail in one return statement.
    writeErrIfPossible("Unable to get certificates.\n" + errorOutput + '\n');
    return false;
}

bool dumpCertificates(CommandRunner& runner, const std::string& inputPath,
                      const std::string& certificate) {
    // The copy goes to /dev/null: only the dumped section is wanted.
    std::optional<std::string> errorOutput;
    try {
        errorOutput =
            dumpSection(runner, inputPath, section::kCertificate, certificate, "/dev/null");
    } catch (const SectionUnreadable& unreadable) {
        return unableToGetCertificates(unreadable.errorOutput());
    }
    // No value means that the file lacks the section, which differs from an empty text: that one
    // is a dump without complaint.
    if (!errorOutput) {
        writeErrIfPossible("No certificates found. Bundle not signed.\n");
        return false;
    }
    return errorOutput->empty() || unableToGetCertificates(*errorOutput);
}

bool listCertificates(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath) {
    const std::string certificate = files.path(suffix::kCertificate);
    if (!dumpCertificates(runner, inputPath, certificate)) return false;
    // crl2pkcs7 packs all certificates of the file into one structure for pkcs7 to print, where
    // openssl x509 would read only the first.
    const std::string listing =
        runner
            .runOrThrow("openssl crl2pkcs7 -nocrl -certfile " + shellQuote(certificate) +
                        " | openssl pkcs7 -print_certs -text -noout")
            .output;
    // Only a listing that shows a certificate is one.
    if (listing.find("Certificate:") == std::string::npos) {
        throw std::runtime_error("the .certificate section holds no certificate");
    }
    writeOut(listing + "All certificates printed.\n");
    return true;
}

}  // namespace

bool printCertificates(const FlowOptions& options) {
    CommandRunner runner(options.verbose);
    return runFlow(runner, options.tempDir, options.inputPath, InputLock::Mode::shared,
                   [&](const FlowContext& flow) {
                       return listCertificates(runner, flow.files, options.inputPath);
                   });
}

}  // namespace qvsignelf
