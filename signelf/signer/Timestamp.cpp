#include "Timestamp.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "AdvisedError.h"
#include "CommandRunner.h"
#include "Console.h"
#include "Interrupts.h"
#include "Placeholders.h"
#include "Sections.h"
#include "SignatureScheme.h"
#include "SignerChain.h"
#include "SignerPolicy.h"
#include "Text.h"
#include "TrustStore.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

// One byte more than the largest reply is kept, so that the size tells an
// overlong reply from a full one.
const std::string kKeptReplyBytes = std::to_string(kMaxReplyBytes + 1);
// How much of a reply that is not a time-stamp response a message shows.
constexpr size_t kShownReplyBytes = 60;
// The first byte of a DER time-stamp response, a SEQUENCE.
constexpr char kDerSequence = 0x30;

// The files and the server of one exchange, and how long it may wait.
struct Exchange {
    const std::string& dataPath;
    const std::string& queryPath;
    const ServerAddress& address;
    const std::string& replyPath;
    const TimestampLimits& limits;
    // The options of openssl ts -verify that name the trust store.
    std::string trustStore;
};

// Why an attempt failed, and the standard error text of its last command,
// which the report shows when no attempt succeeds; lasting when another
// attempt would fail alike.
struct AttemptFailure {
    std::string reason;
    std::string errorOutput;
    bool lasting = false;
};

// How many redirects curl follows, as from http to https and on to a new host.
constexpr int kMaxRedirects = 5;
// What curl writes on standard error before the address it ended at.
const char* const kFinalAddress = "time-stamp server address: ";
// The text of a write that failed on a full disk.
const char* const kNoSpace = "No space left on device";
// The environment variable of curl's config line with the credentials.
const char* const kCredentialsVariable = "QV_TSA_CREDENTIALS";

std::string directoryOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Why the authority is not trusted here, by where the chain of its reply
// stops. A reply never carries the root: where the chain stops at a CA
// certificate that is not self-signed, its issuer is the root that the trust
// store lacks. Where it stops at the authority's own certificate, its issuer
// may be a root or an intermediate that the reply left out: the message
// names it as neither.
std::string untrustedAuthority(const std::string& authority, const Certificate* signer,
                               const std::vector<Certificate>& certificates) {
    const std::string store = "(SSL_CERT_FILE, SSL_CERT_DIR)";
    if (signer == nullptr) return authority + " is not trusted here " + store;
    const Certificate stop = chainStop(*signer, certificates);
    if (stop.subject == stop.issuer || stop.subject != signer->subject) {
        const std::string root = stop.subject == stop.issuer ? stop.subject : stop.issuer;
        return authority + " is not trusted here: trust its root '" + root + "' " + store;
    }
    return authority + " is not trusted here: its issuer '" + stop.issuer +
           "' is neither in its reply nor in the trust store here " + store +
           ": trust it if it is a root, or add it if it is an intermediate";
}

// The user information of an address, "%XX" decoded as curl would.
std::string percentDecoded(const std::string& text) {
    std::string decoded;
    for (size_t at = 0; at < text.size(); ++at) {
        if (text[at] == '%' && at + 2 < text.size() &&
            std::isxdigit(static_cast<unsigned char>(text[at + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[at + 2]))) {
            decoded += static_cast<char>(std::stoi(text.substr(at + 1, 2), nullptr, 16));
            at += 2;
        } else {
            decoded += text[at];
        }
    }
    return decoded;
}

// Where the host part of an address begins: after "scheme://", or at its
// start when it names no scheme (curl then takes http).
size_t hostStartOf(const std::string& address) {
    const auto isSchemeCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '+' || c == '-' || c == '.';
    };
    size_t end = 0;
    while (end < address.size() && isSchemeCharacter(address[end])) ++end;
    const bool scheme = end > 0 && std::isalpha(static_cast<unsigned char>(address[0])) != 0 &&
                        address.compare(end, 3, "://") == 0;
    return scheme ? end + 3 : 0;
}

// Whether the text is a host with an optional port, as curl reads one: a name
// or a bracketed address, then perhaps ':' and digits.
bool isHostAndPort(const std::string& text) {
    const bool bracketed = !text.empty() && text[0] == '[';
    // Without its ']' a bracketed address has no name (npos + 1 is 0).
    const size_t nameEnd = bracketed ? text.find(']') + 1 : text.find(':');
    const std::string name = text.substr(0, nameEnd);
    if (name.empty() || name.find_first_of(bracketed ? "@#/?" : "@#/?[]") != std::string::npos) {
        return false;
    }
    if (nameEnd >= text.size()) return true;
    return text[nameEnd] == ':' &&
           std::all_of(text.begin() + static_cast<std::ptrdiff_t>(nameEnd) + 1, text.end(),
                       [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// The '@' that ends the user information of an address; npos for none. An
// authority (up to the first '/', '?' or '#') that is a host and port has
// none: a later '@' is in the path. Otherwise the user information ends at
// the first '@' that a host follows (up to the next '/' or '?'), so that a
// password typed with '#', '/', '?' or '@' as is, which curl would refuse,
// still leaves the address whole; failing that, at the authority's last '@'.
size_t userInformationEnd(const std::string& address, size_t hostStart) {
    const size_t authorityEnd = address.find_first_of("/?#", hostStart);
    const std::string authority = address.substr(hostStart, authorityEnd - hostStart);
    if (isHostAndPort(authority)) return std::string::npos;
    for (size_t at = address.find('@', hostStart); at != std::string::npos;
         at = address.find('@', at + 1)) {
        const size_t hostEnd = address.find_first_of("/?", at + 1);
        if (isHostAndPort(address.substr(at + 1, hostEnd - (at + 1)))) return at;
    }
    const size_t last = authority.rfind('@');
    return last == std::string::npos ? std::string::npos : hostStart + last;
}

// curl's config line that gives it the user and password, quoted as its
// config files quote: a decoded line break stays inside the quotes.
std::string curlConfigLine(const std::string& credentials) {
    std::string quoted;
    for (const char c : credentials) {
        if (c == '\n') {
            quoted += "\\n";
        } else if (c == '\r') {
            quoted += "\\r";
        } else if (c == '\t') {
            quoted += "\\t";
        } else {
            if (c == '"' || c == '\\') quoted += '\\';
            quoted += c;
        }
    }
    return "user = \"" + quoted + "\"";
}

bool isOverlong(const std::string& replyPath) {
    return fileSize(replyPath).value_or(0) > kMaxReplyBytes;
}

// The first line of the text that holds the word, without its line end;
// empty when no line does.
std::string firstLineWith(const std::string& text, const std::string& word) {
    const auto found = text.find(word);
    if (found == std::string::npos) return "";
    const auto begin = text.rfind('\n', found);
    const auto start = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(start, text.find('\n', found) - start);
}

// The start of a reply as one line of text: runs of blanks and line ends
// become one blank, other bytes that are not printable become '?'.
std::string startAsText(const std::string& bytes) {
    std::string text;
    for (const char c : bytes) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            if (!text.empty() && text.back() != ' ') text += ' ';
        } else {
            text += std::isprint(static_cast<unsigned char>(c)) ? c : '?';
        }
    }
    if (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// What the server sent, when openssl could not read it as a time-stamp
// response. DER begins with a SEQUENCE; anything else (an HTML page, a
// message) is shown by its start. Empty when the reply looks like a response
// that openssl could not read, or when it cannot be read at all.
std::string replyThatIsNoResponse(const std::string& replyPath) {
    std::ifstream reply(replyPath, std::ios::binary);
    if (!reply) return "";
    std::string start(kShownReplyBytes + 1, '\0');
    reply.read(start.data(), static_cast<std::streamsize>(start.size()));
    start.resize(static_cast<size_t>(reply.gcount()));
    if (start.empty()) return "the server sent an empty reply";
    if (start[0] == kDerSequence) return "";
    const bool cut = start.size() > kShownReplyBytes;
    start.resize(std::min(start.size(), kShownReplyBytes));
    return "the reply is not a time-stamp response but begins '" + startAsText(start) +
           (cut ? "...'" : "'");
}

// The attempt time as curl's --max-time takes it: seconds.
std::string curlSeconds(std::chrono::milliseconds time) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", static_cast<double>(time.count()) / 1000);
    return text;
}

// Waits, and ends the wait at once when a signal arrives.
void pause(std::chrono::milliseconds duration) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + duration;
    for (auto left = duration; left.count() > 0;
         left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now())) {
        if (waitForDescriptors(nullptr, 0, static_cast<int>(left.count()))) throwIfInterrupted();
    }
}

// The certificates that a reply carries, signer and chain; none when it
// carries none or cannot be read.
std::vector<Certificate> replyCertificates(CommandRunner& runner, const std::string& replyPath) {
    const CommandResult printout =
        runner.run("openssl ts -reply -in " + shellQuote(replyPath) +
                   " -token_out | openssl pkcs7 -inform DER -print_certs -text -noout");
    return readCertificatePrintout(printout.output).value_or(std::vector<Certificate>{});
}

// The time-stamp authority as its certificate names it, or else as the reply
// does; openssl prints a reply without the name as "TSA: unspecified".
std::string authorityName(const std::string& printout, const Certificate* certificate) {
    if (certificate != nullptr) return certificate->subject;
    const std::string label = "TSA: ";
    const std::string dirName = "DirName:";
    const std::string line = firstLineWith(printout, label);
    std::string name = line.empty() ? "" : line.substr(line.find(label) + label.size());
    if (startsWith(name, dirName)) name.erase(0, dirName.size());
    return name.empty() || name == "unspecified" ? "without a name" : name;
}

// Why a granted reply does not belong to the query or to a trusted
// time-stamp authority, from openssl ts -verify's standard error. Only a reply
// for other data may be mended by another attempt.
AttemptFailure verificationFailure(CommandRunner& runner, const std::string& verifyErrors,
                                   const std::string& printout, const std::string& replyPath) {
    const auto says = [&](const char* text) {
        return verifyErrors.find(text) != std::string::npos;
    };
    if (says("message imprint mismatch")) return {"the reply is for other data", verifyErrors};
    const std::vector<Certificate> certificates = replyCertificates(runner, replyPath);
    const Certificate* signer = timeStampingCertificate(certificates);
    const std::string authority =
        "the time-stamp authority '" + authorityName(printout, signer) + "'";
    std::string reason;
    if (says("certificate purpose")) {
        reason = authority +
                 " is not meant for time-stamping: its certificate lacks the extended "
                 "key usage timeStamping";
    } else if (says("self-signed certificate") || says("unable to get local issuer certificate") ||
               says("unable to get issuer certificate")) {
        reason = untrustedAuthority(authority, signer, certificates);
    } else {
        const std::string line = firstLineWith(verifyErrors, "error");
        return {"the reply does not verify" + (line.empty() ? "" : ": " + line), verifyErrors};
    }
    return {reason, verifyErrors, true};
}

// The HTTP status 4xx of curl's "curl: (22) ... error: 4xx", the last that the
// first line of its text names; empty for none.
std::string clientErrorStatus(const std::string& curlLine) {
    const std::string prefix = "curl: (22) ";
    const std::string marker = " error: 4";
    if (!startsWith(curlLine, prefix)) return {};
    const std::string line = curlLine.substr(0, curlLine.find_first_of("\r\n"));
    const auto isDigit = [&line](std::size_t at) {
        return at < line.size() && std::isdigit(static_cast<unsigned char>(line[at])) != 0;
    };
    for (std::size_t at = line.rfind(marker); at != std::string::npos && at >= prefix.size();
         at = line.rfind(marker, at - 1)) {
        const std::size_t digits = at + marker.size();
        if (isDigit(digits) && isDigit(digits + 1)) return line.substr(digits - 1, 3);
    }
    return {};
}

// What curl's text says of a failure that another attempt cannot mend: an
// unsupported protocol (1), a malformed address (3), too many redirects (47),
// a server certificate that does not verify (60), no CA bundle to verify it
// with (77), an HTTP status of 4xx but 408 (time-out) and 429 (too many
// requests).
bool isLastingCurlFailure(const std::string& curlLine) {
    for (const char* lasting :
         {"curl: (1) ", "curl: (3) ", "curl: (47) ", "curl: (60) ", "curl: (77) "}) {
        if (startsWith(curlLine, lasting)) return true;
    }
    const std::string status = clientErrorStatus(curlLine);
    return !status.empty() && status != "408" && status != "429";
}

// curl's line, with what to do about a server certificate that curl does not
// trust (a private CA's), or cannot check for want of a CA bundle (a machine
// without the package ca-certificates, or a CURL_CA_BUNDLE that names no file).
std::string curlReason(const std::string& curlLine) {
    if (startsWith(curlLine, "curl: (60) ")) {
        return curlLine +
               " (curl does not trust the server's certificate: give it the CA certificates of "
               "that server in a file named by the environment variable CURL_CA_BUNDLE)";
    }
    if (startsWith(curlLine, "curl: (77) ")) {
        return curlLine +
               " (curl has no CA bundle to check the server's certificate with: install the "
               "package ca-certificates, or name a file of CA certificates in the environment "
               "variable CURL_CA_BUNDLE)";
    }
    return curlLine;
}

// " (redirected to <address>)" when curl ended at another address than the
// one it was given; empty otherwise.
std::string redirection(const Exchange& exchange, const std::string& postErrors) {
    const std::string line = firstLineWith(postErrors, kFinalAddress);
    if (!startsWith(line, kFinalAddress)) return "";
    const std::string finalAddress = line.substr(std::string(kFinalAddress).size());
    if (finalAddress.empty() || finalAddress == exchange.address.forCurl) return "";
    return " (redirected to " + finalAddress + ")";
}

// Why an attempt got no usable reply, in the words of the tool that noticed.
// A full work directory comes first: every later text follows from it. Then
// an overlong reply: the cut-off reply also makes curl fail. curl names an
// HTTP error status; openssl the status of a response it read.
AttemptFailure failureReason(const Exchange& exchange, const std::string& postErrors,
                             const std::string& printout, const std::string& printErrors) {
    const std::string& replyPath = exchange.replyPath;
    if ((postErrors + printErrors).find(kNoSpace) != std::string::npos) {
        return {"the work directory '" + directoryOf(replyPath) + "' is full (" + kNoSpace + ")",
                printErrors, true};
    }
    if (isOverlong(replyPath)) {
        return {"the reply exceeds " + std::to_string(kMaxReplyMiB) + " MiB", printErrors};
    }
    const std::string curlLine = firstLineWith(postErrors, "curl: ");
    if (!curlLine.empty()) {
        return {curlReason(curlLine) + redirection(exchange, postErrors), printErrors,
                isLastingCurlFailure(curlLine)};
    }
    for (const std::string& line :
         {firstLineWith(printout, "Status: "), replyThatIsNoResponse(replyPath),
          firstLineWith(printErrors, "error")}) {
        if (!line.empty()) return {line + redirection(exchange, postErrors), printErrors};
    }
    return {"the reply cannot be read", printErrors};
}

// One attempt: build the query, post it, read the reply's status, and check
// that a granted reply belongs to the query and to a trusted authority. Text
// on standard error does not end an attempt by itself. The reply reaches its
// file through head, which bounds it; the redirection empties the file first,
// so no attempt reads a reply left by another. An HTTP error status makes
// curl say so; the body is kept all the same. curl follows a few redirects,
// posting again, to http and https only, and names the address it ended at
// on standard error. Returns why the attempt failed, or nothing when the
// reply was granted and checked.
std::optional<AttemptFailure> attemptTimestamp(CommandRunner& runner, const Exchange& exchange) {
    const std::string queryErrors =
        runner
            .run("openssl ts -query -data " + shellQuote(exchange.dataPath) + " -cert " +
                 kDigestOption + " -no_nonce -out " + shellQuote(exchange.queryPath))
            .errorOutput;
    // With credentials curl reads them as its config on standard input (-K -),
    // and the query from its file; only this command gets them.
    const bool withCredentials = exchange.address.credentials.has_value();
    const std::string feed = withCredentials
                                 ? "printf '%s\\n' \"$" + std::string(kCredentialsVariable) + "\""
                                 : "cat " + shellQuote(exchange.queryPath);
    const std::string data = withCredentials ? "@" + shellQuote(exchange.queryPath) : "@-";
    std::vector<Secret> secrets;
    if (withCredentials) {
        secrets.emplace_back(kCredentialsVariable, curlConfigLine(*exchange.address.credentials));
    }
    const std::string postErrors =
        queryErrors +
        runner
            .run(feed + " | curl -s -S --fail-with-body" + (withCredentials ? " -K -" : "") +
                     " -L --max-redirs " + std::to_string(kMaxRedirects) +
                     " --post301 --post302 --post303 --proto-redir =http,https -w " +
                     shellQuote(std::string("%{stderr}") + kFinalAddress + "%{url_effective}\\n") +
                     " --max-time " + curlSeconds(exchange.limits.attemptTime) + " -H " +
                     shellQuote("Content-Type: application/timestamp-query") + " --data-binary " +
                     data + " " + shellQuote(exchange.address.forCurl) + " | head -c " +
                     kKeptReplyBytes + " > " + shellQuote(exchange.replyPath),
                 secrets)
            .errorOutput;
    const CommandResult reading =
        runner.run("openssl ts -reply -text -in " + shellQuote(exchange.replyPath));
    const std::string& printout = reading.output;
    if (printout.find("Status: Granted") == std::string::npos || isOverlong(exchange.replyPath)) {
        return failureReason(exchange, postErrors, printout, reading.errorOutput);
    }
    const CommandResult verification =
        runner.run("openssl ts -verify -queryfile " + shellQuote(exchange.queryPath) + " -in " +
                   shellQuote(exchange.replyPath) + exchange.trustStore);
    if (verification.output.find("Verification: OK") != std::string::npos) return std::nullopt;
    return verificationFailure(runner, verification.errorOutput, printout, exchange.replyPath);
}

}  // namespace

ServerAddress readServerAddress(const std::string& tsaServer) {
    ServerAddress address{tsaServer, tsaServer, std::nullopt};
    const size_t hostStart = hostStartOf(tsaServer);
    const size_t at = userInformationEnd(tsaServer, hostStart);
    if (at == std::string::npos) return address;
    const std::string before = tsaServer.substr(0, hostStart);
    const std::string userInfo = tsaServer.substr(hostStart, at - hostStart);
    const std::string rest = tsaServer.substr(at + 1);
    const auto colon = userInfo.find(':');
    address.forCurl = before + rest;
    address.shown = before + userInfo.substr(0, colon) +
                    (colon == std::string::npos ? "" : ":***") + "@" + rest;
    address.credentials = percentDecoded(userInfo);
    return address;
}

void requestTimestamp(CommandRunner& runner, const std::string& dataPath,
                      const std::string& queryPath, const std::string& tsaServer,
                      const std::string& replyPath, const TimestampLimits& limits) {
    const ServerAddress address = readServerAddress(tsaServer);
    const Exchange exchange{dataPath,  queryPath, address,
                            replyPath, limits,    trustStoreOptions(defaultTrustStore(runner))};
    const std::string attempts = std::to_string(limits.pauses.size() + 1);
    AttemptFailure failure;
    for (size_t attempt = 0; attempt <= limits.pauses.size(); ++attempt) {
        if (attempt > 0) pause(limits.pauses[attempt - 1]);
        auto attemptFailure = attemptTimestamp(runner, exchange);
        if (!attemptFailure) return;
        failure = std::move(*attemptFailure);
        if (failure.lasting) {
            throw AdvisedError(" timestamping error.", failure.errorOutput,
                               "qvsignelf: no time-stamp from the server '" + address.shown +
                                   "', and another attempt would fail alike: " + failure.reason);
        }
        // Said at once, so that a user waiting on a slow server knows why.
        writeErr("qvsignelf: time-stamp attempt " + std::to_string(attempt + 1) + " of " +
                 attempts + " failed: " + failure.reason + '\n');
    }
    throw AdvisedError(" timestamping error.", failure.errorOutput,
                       "qvsignelf: no time-stamp from the server '" + address.shown + "' in " +
                           attempts + " attempts; the last failed: " + failure.reason);
}

void embedTimestamp(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath,
                    const std::string& tsaServer, const TimestampLimits& limits) {
    const std::string query = files.path(suffix::kTimestampQuery);
    const std::string reply = files.path(suffix::kTimestampReply);
    const std::string placeholder = files.path(suffix::kTimestampPlaceholder);

    // The first reply only tells how long the embedded response will be.
    requestTimestamp(runner, inputPath, query, tsaServer, reply, limits);
    makeNewZeroFile(runner, placeholder, "`stat --printf='%s' " + shellQuote(reply) + "`");
    addSection(runner, inputPath, section::kTimestamp, placeholder);

    // The second reply stamps the file as it is signed: placeholder in place.
    requestTimestamp(runner, inputPath, query, tsaServer, reply, limits);
    requireAuthorityUnrevoked(runner, files, reply);
    updateSection(runner, inputPath, section::kTimestamp, reply);
}

}  // namespace qvsignelf
