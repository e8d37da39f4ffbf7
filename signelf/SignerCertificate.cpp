#include "SignerCertificate.h"

#include <ctime>
#include <initializer_list>
#include <set>
#include <sstream>
#include <utility>

#include "CommandRunner.h"

namespace qvsignelf {
namespace {

// What openssl x509 -ext writes on standard error for a certificate that has
// none of the extensions asked for.
const char* const kNoneOfTheExtensions = "No extensions in certificate";
const char* const kCertificateBegin = "-----BEGIN CERTIFICATE-----";
// What openssl verify -show_chain writes after a certificate that it took
// from the untrusted list.
const std::string kFromUntrusted = " (untrusted)";
const std::initializer_list<const char*> kCodeSigning = {"Code Signing", "Any Extended Key Usage"};

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// The names of an extension's line, as openssl lists them: comma-separated.
std::vector<std::string> listedNames(const std::string& line) {
    std::vector<std::string> names;
    std::istringstream items(line);
    for (std::string item; std::getline(items, item, ',');) names.push_back(trimmed(item));
    return names;
}

// True when the extension lists one of the wanted names.
bool lists(const std::optional<std::vector<std::string>>& names,
           std::initializer_list<const char*> wanted) {
    if (!names) return false;
    for (const std::string& name : *names) {
        for (const char* one : wanted) {
            if (name == one) return true;
        }
    }
    return false;
}

// True when the extension is absent or lists one of the wanted names.
bool allows(const std::optional<std::vector<std::string>>& names,
            std::initializer_list<const char*> wanted) {
    return !names || lists(names, wanted);
}

// The lines that openssl pkcs12 writes before a certificate's PEM block.
bool isExportLine(const std::string& line) {
    for (const char byte : line) {
        if (static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f) return false;
    }
    return line == "Bag Attributes" || line == "Bag Attributes: <No Attributes>" ||
           startsWith(line, "    ") || startsWith(line, "subject=") || startsWith(line, "issuer=");
}

// Each certificate of the file, as the listing reads it, printed on its own:
// the "subject=" line first, then the other names, the validity period and
// the extensions that the checks read (a title line, then a line of names).
// Only what openssl prints of these extensions is read, so no text that a
// certificate carries elsewhere can pass for them.
std::string printoutCommand(const std::string& path) {
    const std::string x509 = std::string("openssl x509 -noout ") + kNameOption +
                             " -subject -issuer -dateopt iso_8601 -startdate -enddate"
                             " -ext basicConstraints,keyUsage,extendedKeyUsage";
    const std::string eachCertificate =
        "/^-----BEGIN/ { c = \"" + x509 + "\" } c { print | c } /^-----END/ { close(c); c = \"\" }";
    return "openssl crl2pkcs7 -nocrl -certfile " + shellQuote(path) +
           " | openssl pkcs7 -print_certs | awk " + shellQuote(eachCertificate);
}

bool onlyMissingExtensions(const std::string& errorOutput) {
    std::istringstream lines(errorOutput);
    for (std::string line; std::getline(lines, line);) {
        if (line != kNoneOfTheExtensions) return false;
    }
    return true;
}

using Field = std::string Certificate::*;
using Extension = std::optional<std::vector<std::string>> Certificate::*;

const std::pair<const char*, Field> kFields[] = {{"subject=", &Certificate::subject},
                                                 {"issuer=", &Certificate::issuer},
                                                 {"notBefore=", &Certificate::notBefore},
                                                 {"notAfter=", &Certificate::notAfter}};
const std::pair<const char*, Extension> kExtensions[] = {
    {"X509v3 Basic Constraints:", &Certificate::basicConstraints},
    {"X509v3 Key Usage:", &Certificate::keyUsage},
    {"X509v3 Extended Key Usage:", &Certificate::extendedKeyUsage}};

// Takes one line of the printout into the certificate; an extension's names
// are on the line after its title.
void readLine(Certificate& certificate, const std::string& line, std::istream& lines) {
    for (const auto& [label, field] : kFields) {
        if (startsWith(line, label)) certificate.*field = line.substr(std::string(label).size());
    }
    for (const auto& [title, extension] : kExtensions) {
        if (!startsWith(line, title)) continue;
        std::string names;
        std::getline(lines, names);
        certificate.*extension = listedNames(names);
    }
}

std::vector<Certificate> parseCertificates(const std::string& printout) {
    std::vector<Certificate> certificates;
    std::istringstream lines(printout);
    for (std::string line; std::getline(lines, line);) {
        if (startsWith(line, "subject=")) certificates.emplace_back();
        if (!certificates.empty()) readLine(certificates.back(), line, lines);
    }
    return certificates;
}

[[noreturn]] void refuseSigner(const std::string& why) {
    throw SignerCertificateError("the signer certificate is not meant to sign code: " + why);
}

void requireCaAllowsCodeSigning(const Certificate& ca) {
    if (!allows(ca.extendedKeyUsage, kCodeSigning)) {
        throw SignerCertificateError("the CA certificate '" + ca.subject +
                                     "' may not issue code signers: its extended key usage "
                                     "does not include code signing.");
    }
}

// The time to the second, in the form of the printout's dates.
std::string secondOf(const std::string& isoTime) {
    if (isoTime.size() < 19) {
        throw std::runtime_error("openssl printed no validity period of the signer certificate");
    }
    return isoTime.substr(0, 19);
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm parts{};
    gmtime_r(&now, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &parts);
    return text;
}

// One CA certificate of the chain that openssl verify showed.
struct ChainCa {
    std::string name;
    bool fromUntrusted;
};

// The CA certificates of the printout's "depth=<n>: <name>" lines, after
// "Chain:"; depth 0 is the signer itself.
std::vector<ChainCa> chainCas(const std::string& chainPrintout) {
    std::istringstream lines(chainPrintout);
    std::string line;
    while (std::getline(lines, line) && line != "Chain:") continue;
    if (line != "Chain:") throw SignerCertificateError("openssl verify showed no chain.");
    std::vector<ChainCa> cas;
    while (std::getline(lines, line)) {
        const auto nameStart = line.find(": ");
        if (!startsWith(line, "depth=") || nameStart == std::string::npos) {
            throw SignerCertificateError("openssl verify showed a chain line it should not.");
        }
        if (startsWith(line, "depth=0:")) continue;
        std::string name = line.substr(nameStart + 2);
        const bool fromUntrusted = endsWith(name, kFromUntrusted);
        if (fromUntrusted) name.erase(name.size() - kFromUntrusted.size());
        cas.push_back({name, fromUntrusted});
    }
    return cas;
}

// openssl reads PEM text in pieces of at most 254 bytes, each of which may
// begin a block, however long the line it is cut from. The program prints the
// lines before the first piece that begins a block, and every piece that does;
// such a piece inside a longer line is marked, since signing writes none.
const char* const kHiddenMark = "hidden: ";
const char* const kPemLinesProgram =
    "{ for (i = 1; i == 1 || i <= length($0); i += 254) {"
    " piece = substr($0, i, 254);"
    " if (piece ~ /^-----BEGIN/) { print (i == 1 ? \"\" : \"hidden: \") piece; begun = 1 }"
    " else if (i == 1 && !begun) print $0 } }";

void refuseHiddenBlock(const std::string& line) {
    if (startsWith(line, kHiddenMark)) {
        throw SignerCertificateError(
            "the signer certificate section holds a PEM block inside a longer line.");
    }
}

}  // namespace

void requireSignerSection(CommandRunner& runner, const std::string& certificatePath) {
    runner.runOrThrow("LC_ALL=C awk " + shellQuote(kPemLinesProgram) + " " +
                      shellQuote(certificatePath));
    std::istringstream lines(runner.output());
    // Skips openssl's own lines: the first other one must open the certificate.
    std::string line;
    while (std::getline(lines, line) && isExportLine(line)) continue;
    refuseHiddenBlock(line);
    if (line != kCertificateBegin) {
        throw SignerCertificateError(
            "the signer certificate section holds other data before its first PEM certificate.");
    }
    while (std::getline(lines, line)) {
        refuseHiddenBlock(line);
        if (line != kCertificateBegin) {
            throw SignerCertificateError(
                "the signer certificate section holds a PEM block that is not a certificate.");
        }
    }
}

std::vector<Certificate> readCertificates(CommandRunner& runner, const std::string& path,
                                          const std::string& holder) {
    runner.run(printoutCommand(path));
    std::vector<Certificate> certificates = parseCertificates(runner.output());
    if (!onlyMissingExtensions(runner.errorOutput()) || certificates.empty()) {
        throw SignerCertificateError(holder + " holds a certificate that does not decode.");
    }
    return certificates;
}

void requireCodeSigner(const Certificate& signer) {
    if (lists(signer.basicConstraints, {"CA:TRUE"})) refuseSigner("it is a CA certificate.");
    if (!allows(signer.keyUsage, {"Digital Signature"})) {
        refuseSigner("its key usage does not include digital signatures.");
    }
    if (!allows(signer.extendedKeyUsage, kCodeSigning)) {
        refuseSigner("its extended key usage does not include code signing.");
    }
}

void requireValidNow(const Certificate& signer) {
    const std::string now = secondOf(utcNow());
    if (now > secondOf(signer.notAfter)) {
        throw SignerCertificateError("the signer certificate expired on " + signer.notAfter +
                                     ": a file signed with it would not verify.");
    }
    if (now < secondOf(signer.notBefore)) {
        throw SignerCertificateError("the signer certificate is not valid before " +
                                     signer.notBefore +
                                     ": a file signed with it would not verify until then.");
    }
}

void requireSigningChain(const Certificate& signer,
                         const std::vector<Certificate>& caCertificates) {
    std::set<std::string> reached;
    std::vector<std::string> issuers{signer.issuer};
    while (!issuers.empty()) {
        const std::string name = issuers.back();
        issuers.pop_back();
        if (!reached.insert(name).second) continue;
        // Every CA of that name counts: the chain may run through any of them.
        for (const Certificate& ca : caCertificates) {
            if (ca.subject != name) continue;
            requireCaAllowsCodeSigning(ca);
            issuers.push_back(ca.issuer);
        }
    }
}

void requireCodeSigningChain(const std::string& chainPrintout,
                             const std::vector<Certificate>& untrusted) {
    for (const ChainCa& ca : chainCas(chainPrintout)) {
        // A name may stand for several certificates; each of them must allow it.
        bool found = false;
        for (const Certificate& candidate : untrusted) {
            if (candidate.subject != ca.name) continue;
            found = true;
            requireCaAllowsCodeSigning(candidate);
        }
        if (ca.fromUntrusted && !found) {
            throw SignerCertificateError("the CA certificate '" + ca.name +
                                         "' of the chain cannot be read from the file.");
        }
    }
}

}  // namespace qvsignelf
