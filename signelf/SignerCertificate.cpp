#include "SignerCertificate.h"

#include <initializer_list>
#include <optional>
#include <sstream>
#include <vector>

#include "CommandRunner.h"

namespace qvsignelf {
namespace {

// What openssl x509 -ext writes on standard error when the certificate has
// none of the extensions asked for.
const char* const kNoneOfTheExtensions = "No extensions in certificate\n";

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The names that openssl lists, comma-separated, on the line after the
// extension's title; none when the printout does not hold the extension.
std::optional<std::vector<std::string>> extensionValues(const std::string& printout,
                                                        const std::string& title) {
    std::istringstream lines(printout);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(title, 0) != 0) continue;
        std::string values;
        std::getline(lines, values);
        std::vector<std::string> names;
        std::istringstream items(values);
        for (std::string item; std::getline(items, item, ',');) names.push_back(trimmed(item));
        return names;
    }
    return std::nullopt;
}

// True when the extension is absent or lists one of the wanted names.
bool allows(const std::optional<std::vector<std::string>>& names,
            std::initializer_list<const char*> wanted) {
    if (!names) return true;
    for (const std::string& name : *names) {
        for (const char* one : wanted) {
            if (name == one) return true;
        }
    }
    return false;
}

[[noreturn]] void refuseSigner(const std::string& why) {
    throw SignerCertificateError("the signer certificate is not meant to sign code: " + why);
}

// The lines that openssl pkcs12 writes before a certificate's PEM block.
bool isExportLine(const std::string& line) {
    for (const char byte : line) {
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) return false;
    }
    return line == "Bag Attributes" || line == "Bag Attributes: <No Attributes>" ||
           line.rfind("    ", 0) == 0 || line.rfind("subject=", 0) == 0 ||
           line.rfind("issuer=", 0) == 0;
}

}  // namespace

void requireCodeSigner(CommandRunner& runner, const std::string& certificatePath) {
    const std::string commandLine = "openssl x509 -in " + shellQuote(certificatePath) +
                                    " -noout -ext keyUsage,extendedKeyUsage";
    runner.run(commandLine);
    if (!runner.errorOutput().empty() && runner.errorOutput() != kNoneOfTheExtensions) {
        throw std::runtime_error("error executing " + commandLine);
    }
    if (!allows(extensionValues(runner.output(), "X509v3 Key Usage:"), {"Digital Signature"})) {
        refuseSigner("its key usage does not include digital signatures.");
    }
    if (!allows(extensionValues(runner.output(), "X509v3 Extended Key Usage:"),
                {"Code Signing", "Any Extended Key Usage"})) {
        refuseSigner("its extended key usage does not include code signing.");
    }
}

void requireExportedForm(CommandRunner& runner, const std::string& certificatePath) {
    // sed prints the lines up to the first PEM BEGIN line, or all when there is none.
    runner.runOrThrow("sed -n " + shellQuote("1,/^-----BEGIN /p") + " " +
                      shellQuote(certificatePath));
    std::istringstream lines(runner.output());
    // Skips openssl's own lines: the first other one must open the certificate.
    std::string line;
    while (std::getline(lines, line) && isExportLine(line)) continue;
    if (line != "-----BEGIN CERTIFICATE-----") {
        throw SignerCertificateError(
            "the signer certificate section holds other data before its first PEM certificate.");
    }
}

}  // namespace qvsignelf
