/*
 * Turns text printed by openssl (certificate and CRL printouts, verify results, PKCS #12 exports
 * and complaints) into values that the command layer can act on; it runs no command itself. Each
 * reader walks its text line by line and compares lines with openssl's exact wording and
 * indentation, so a changed blank makes a line go unrecognized. The readers keep no state between
 * calls. An empty optional means that the text does not show what was sought, while
 * SignerCertificateError is kept for an unreadable file and for a verified chain listed in an
 * unexpected form.
 */
#include "SignerFacts.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "Text.h"

namespace qvsignelf {
namespace {

// What openssl verify -show_chain writes after a certificate that it took
// from the untrusted list.
const std::string kFromUntrusted = " (untrusted)";

// The size test comes first because the subtraction is unsigned: a text shorter than the suffix
// would wrap to a huge position, and compare() would throw.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strips blanks, carriage returns and line feeds from both ends, but not tabs. A text of nothing
// else gives an empty string.
std::string trimmed(const std::string& text) {
    const char* const blanks = " \r\n";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The names of an extension's line, as openssl lists them: comma-separated.
std::vector<std::string> listedNames(const std::string& line) {
    // "CA:TRUE, pathlen:0" gives "CA:TRUE" and "pathlen:0". An empty line gives an empty list,
    // which still differs from an extension that is absent.
    std::vector<std::string> names;
    std::istringstream items(line);
    for (std::string item; std::getline(items, item, ',');) names.push_back(trimmed(item));
    return names;
}

// A date of the printout, "Jan  5 03:35:11 2027 GMT", as a time.
std::optional<std::time_t> readDate(const std::string& text) {
    // Zeroed first, since strptime sets only the parts that its format names.
    std::tm parts{};
    const char* end = strptime(text.c_str(), "%b %d %H:%M:%S %Y GMT", &parts);
    // The whole text must be used up: a date with anything after "GMT" counts as unreadable.
    if (end == nullptr || *end != '\0') return std::nullopt;
    // The printout is in GMT, so timegm is needed; mktime would shift the time by the local zone.
    return timegm(&parts);
}

using Field = std::string Certificate::*;
using Extension = std::optional<std::vector<std::string>> Certificate::*;

// The fields at their indentation in openssl's text printout of a certificate.
const std::pair<const char*, Field> kFields[] = {
    {"        Issuer: ", &Certificate::issuer},
    {"        Subject: ", &Certificate::subject},
    {"            Public Key Algorithm: ", &Certificate::keyType}};
const char* const kNotBefore = "            Not Before: ";
// The blank before the colon is openssl's own and must stay for the line to match.
const char* const kNotAfter = "            Not After : ";
// An extension's title line; its names are on the line after it.
const std::pair<const char*, Extension> kExtensions[] = {
    {"            X509v3 Basic Constraints:", &Certificate::basicConstraints},
    {"            X509v3 Key Usage:", &Certificate::keyUsage},
    {"            X509v3 Extended Key Usage:", &Certificate::extendedKeyUsage}};
// A key identifier's title line; the identifier is on the line after it, in
// the authority's with "keyid:" before it in some openssl releases.
const std::pair<const char*, Field> kKeyIds[] = {
    {"            X509v3 Subject Key Identifier:", &Certificate::subjectKeyId},
    {"            X509v3 Authority Key Identifier:", &Certificate::authorityKeyId}};

// True for the title line of a field that is printed as "<title>", with a
// blank or " critical" after it.
bool isTitle(const std::string& line, const std::string& title) {
    // Compares the whole line, so a title followed by any other text is not taken for this one.
    return line == title || line == title + " " || line == title + " critical";
}

// What a certificate's printout has shown so far.
struct Reading {
    Certificate certificate;
    // Flags rather than a test for empty text, because a certificate may have an empty subject,
    // which is still a subject that was read.
    bool hasSubject = false;
    bool hasIssuer = false;
    std::optional<std::time_t> notBefore;
    std::optional<std::time_t> notAfter;

    // Gives the certificate only once subject, issuer and two readable dates were seen. Key type,
    // extensions and key identifiers may be missing without making it incomplete.
    std::optional<Certificate> complete() const {
        if (!hasSubject || !hasIssuer || !notBefore || !notAfter) return std::nullopt;
        Certificate done = certificate;
        done.notBefore = *notBefore;
        done.notAfter = *notAfter;
        return done;
    }
};

// Takes the stream as well as the line, because the value of a title line stands on the line after
// it and is consumed here, so the caller's loop never sees it.
void readLine(Reading& reading, const std::string& line, std::istream& lines) {
    for (const auto& [label, field] : kFields) {
        if (!startsWith(line, label)) continue;
        reading.certificate.*field = line.substr(std::string(label).size());
        if (field == &Certificate::subject) reading.hasSubject = true;
        if (field == &Certificate::issuer) reading.hasIssuer = true;
    }
    if (startsWith(line, kNotBefore))
        reading.notBefore = readDate(line.substr(std::string(kNotBefore).size()));
    if (startsWith(line, kNotAfter))
        reading.notAfter = readDate(line.substr(std::string(kNotAfter).size()));
    for (const auto& [title, extension] : kExtensions) {
        if (!isTitle(line, title)) continue;
        std::string names;
        std::getline(lines, names);
        reading.certificate.*extension = listedNames(names);
    }
    for (const auto& [title, field] : kKeyIds) {
        if (!isTitle(line, title)) continue;
        std::string identifier;
        std::getline(lines, identifier);
        identifier = trimmed(identifier);
        // With the prefix gone, "keyid:AB:CD" and "AB:CD" give the same text, so identifiers
        // compare equal across openssl releases.
        if (startsWith(identifier, "keyid:")) identifier.erase(0, std::string("keyid:").size());
        // An authority key identifier may name the issuer and serial alone
        // ("DirName:/CN=...", "serial:..."): that is no key ID.
        const bool isKeyId = !identifier.empty() &&
                             identifier.find_first_not_of("0123456789ABCDEF:") == std::string::npos;
        reading.certificate.*field = isKeyId ? identifier : std::string();
    }
}

// Where the run of digits that starts at `at` ends; `at` when none starts there.
std::size_t endOfDigits(const std::string& text, std::size_t at) {
    while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) != 0) ++at;
    return at;
}

// One line "error <number> at <depth> depth lookup: ..." of openssl verify,
// with the line before it, which names the certificate.
struct VerifyError {
    std::string number;
    size_t depth = 0;
    std::string certificate;
};

// Collects the error lines in printed order and skips lines of any other form. "error 20 at 0
// depth lookup: ..." has its number at 6 to 8 and its depth at 12 to 13, which gives number "20"
// and depth 0.
std::vector<VerifyError> verifyErrors(const std::string& verifyText) {
    const std::string error = "error ";
    const std::string at = " at ";
    const std::string depthLookup = " depth lookup:";
    std::vector<VerifyError> errors;
    std::istringstream lines(verifyText);
    std::string before;
    // The step of the loop also runs after a continue, so `before` is the line directly above,
    // whether or not that one was an error. It is empty for the first line.
    for (std::string line; std::getline(lines, line); before = line) {
        if (!startsWith(line, error)) continue;
        const std::size_t numberEnd = endOfDigits(line, error.size());
        if (numberEnd == error.size() || line.compare(numberEnd, at.size(), at) != 0) continue;
        const std::size_t depthStart = numberEnd + at.size();
        const std::size_t depthEnd = endOfDigits(line, depthStart);
        // At most three digits are accepted, so std::stoul below can neither overflow nor find
        // nothing to convert.
        if (depthEnd == depthStart || depthEnd - depthStart > 3 ||
            line.compare(depthEnd, depthLookup.size(), depthLookup) != 0)
            continue;
        errors.push_back({line.substr(error.size(), numberEnd - error.size()),
                          std::stoul(line.substr(depthStart, depthEnd - depthStart)), before});
    }
    return errors;
}

}  // namespace

std::string fileText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    if (file) text << file.rdbuf();
    // Tests the file stream and not `text`: inserting an empty file sets the fail bit of `text`
    // alone, so an empty file is read as an empty string.
    if (!file || file.bad()) {
        throw SignerCertificateError("cannot read '" + path + "': " + std::strerror(errno));
    }
    return text.str();
}

// Text before the first "Certificate:" line is skipped, and each such line starts a new reading. A
// printout without one gives an empty list, not an empty optional.
std::optional<std::vector<Certificate>> readCertificatePrintout(const std::string& printout) {
    std::vector<Reading> readings;
    std::istringstream lines(printout);
    for (std::string line; std::getline(lines, line);) {
        if (line == "Certificate:") readings.emplace_back();
        if (!readings.empty()) readLine(readings.back(), line, lines);
    }
    std::vector<Certificate> certificates;
    for (const Reading& reading : readings) {
        const std::optional<Certificate> certificate = reading.complete();
        // One incomplete certificate voids the whole result. Leaving it out instead would shift
        // the later ones, and callers use a certificate's place in this list as its place in the
        // PEM file.
        if (!certificate) return std::nullopt;
        certificates.push_back(*certificate);
    }
    return certificates;
}

std::optional<std::vector<ChainCa>> readVerifiedChain(const std::string& printout,
                                                      const std::string& certificatePath) {
    std::istringstream lines(printout);
    std::string line;
    // The path must be spelled as it was on the command line, since openssl repeats it before ":
    // OK". Anything else means not verified, which the caller gets as an empty optional.
    if (!std::getline(lines, line) || line != certificatePath + ": OK") return std::nullopt;
    if (!std::getline(lines, line) || line != "Chain:") {
        throw SignerCertificateError("openssl verify showed no chain.");
    }
    std::vector<ChainCa> cas;
    while (std::getline(lines, line)) {
        const auto nameStart = line.find(": ");
        if (!startsWith(line, "depth=") || nameStart == std::string::npos) {
            throw SignerCertificateError("openssl verify showed a chain line it should not.");
        }
        // Depth 0 is the certificate itself.
        if (startsWith(line, "depth=0:")) continue;
        // Cuts at the first ": ", the one after the depth, so a name may hold another. "depth=1:
        // CN=Issuing CA (untrusted)" gives the name "CN=Issuing CA" and marks it as taken from the
        // untrusted list.
        std::string name = line.substr(nameStart + 2);
        const bool fromUntrusted = endsWith(name, kFromUntrusted);
        if (fromUntrusted) name.erase(name.size() - kFromUntrusted.size());
        cas.push_back({name, fromUntrusted});
    }
    return cas;
}

bool chainEndsOutsideTrustStore(const std::string& verifyText) {
    // Unable to get the issuer (2, 20), a self-signed certificate (18, 19).
    for (const VerifyError& error : verifyErrors(verifyText)) {
        const std::string& number = error.number;
        if (number == "2" || number == "18" || number == "19" || number == "20") return true;
    }
    return false;
}

// Reports the first error that shows where the path stopped, passing over unrelated ones such as
// an expired certificate. The flag is false when an issuer was not found and true when the path
// ended at a self-signed certificate that is not trusted.
std::optional<ChainStop> readChainStop(const std::string& verifyText) {
    for (const VerifyError& error : verifyErrors(verifyText)) {
        const std::string& number = error.number;
        if (number == "2" || number == "20")
            return ChainStop{error.depth, error.certificate, false};
        if (number == "18" || number == "19")
            return ChainStop{error.depth, error.certificate, true};
    }
    return std::nullopt;
}

std::optional<size_t> revokedDepth(const std::string& verifyText) {
    for (const VerifyError& error : verifyErrors(verifyText)) {
        // 23 is openssl's code for a revoked certificate. Other CRL errors, such as a CRL that was
        // not found, do not count as a revocation.
        if (error.number == "23") return error.depth;
    }
    return std::nullopt;
}

std::optional<std::time_t> revocationDate(const std::string& crlPrintout,
                                          const std::string& serial) {
    const std::string prefix = "serial=";
    if (!startsWith(serial, prefix)) return std::nullopt;
    // Builds the full line to look for: "serial=1A2B" with its line end becomes "    Serial
    // Number: 1A2B". As whole lines are compared, serial 1A does not match the entry of 1A2B.
    const std::string wanted = "    Serial Number: " + trimmed(serial.substr(prefix.size()));
    const std::string dateLabel = "        Revocation Date: ";
    std::istringstream lines(crlPrintout);
    for (std::string line; std::getline(lines, line);) {
        if (line != wanted) continue;
        // The date counts only on the line right after the serial number. An empty result
        // therefore means either no such entry or no readable date.
        if (std::getline(lines, line) && startsWith(line, dateLabel)) {
            return readDate(line.substr(dateLabel.size()));
        }
    }
    return std::nullopt;
}

std::optional<std::time_t> crlLastUpdate(const std::string& crlPrintout) {
    const std::string label = "        Last Update: ";
    std::istringstream lines(crlPrintout);
    for (std::string line; std::getline(lines, line);) {
        if (startsWith(line, label)) return readDate(line.substr(label.size()));
    }
    return std::nullopt;
}

// Gives one entry for each certificate, even one without attributes, so that an index into this
// list also fits the certificates read from the same export.
std::vector<PfxEntry> readPfxEntries(const std::string& exportText) {
    const std::string keyId = "    localKeyID: ";
    const std::string name = "    friendlyName: ";
    std::vector<PfxEntry> entries;
    PfxEntry entry;
    std::istringstream lines(exportText);
    for (std::string line; std::getline(lines, line);) {
        // Attributes belong to the bag they head: starting afresh here keeps those of a bag
        // without a certificate from passing to the next one.
        if (startsWith(line, "Bag Attributes")) entry = {};
        // Trimming drops the blanks that openssl leaves after the last byte. exportSigningKey()
        // strips them from the key's attribute line too, and the two IDs would not match
        // otherwise.
        if (startsWith(line, keyId)) entry.localKeyId = trimmed(line.substr(keyId.size()));
        if (startsWith(line, name)) entry.friendlyName = trimmed(line.substr(name.size()));
        if (line == "-----BEGIN CERTIFICATE-----") {
            entries.push_back(entry);
            entry = {};
        }
    }
    return entries;
}

std::string withoutMacWarning(const std::string& pkcs12Errors) {
    const std::string warning = "Warning: MAC is absent!\n";
    std::string errors = pkcs12Errors;
    const auto found = errors.find(warning);
    // Removes the warning only where it starts a line. Whatever text remains is an error to the
    // caller, so a real complaint beside the warning still stops the export.
    if (found != std::string::npos && (found == 0 || errors[found - 1] == '\n')) {
        errors.erase(found, warning.size());
    }
    return errors;
}

// Both texts must occur, though not necessarily on one line: the first alone also appears in other
// decryption failures, which the legacy provider would not cure.
bool needsLegacyProvider(const std::string& pkcs12Errors) {
    return pkcs12Errors.find("digital envelope routines") != std::string::npos &&
           pkcs12Errors.find(":unsupported:") != std::string::npos;
}

bool isWrongPassPhrase(const std::string& pkcs12Errors) {
    return pkcs12Errors.find("Mac verify error") != std::string::npos;
}

}  // namespace qvsignelf
