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
#include "Sections.h"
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
    const std::string& tsaServer;
    const std::string& replyPath;
    const TimestampLimits& limits;
    // The options of openssl ts -verify that name the trust store.
    std::string trustStore;
};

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

// The time-stamp authority as the reply names it ("unspecified" when it
// does not).
std::string authorityName(const std::string& printout) {
    const std::string label = "TSA: ";
    const std::string dirName = "DirName:";
    const std::string line = firstLineWith(printout, label);
    if (line.empty()) return "unspecified";
    std::string name = line.substr(line.find(label) + label.size());
    if (name.rfind(dirName, 0) == 0) name.erase(0, dirName.size());
    return name;
}

// Why a granted reply does not belong to the query or to a trusted
// time-stamp authority, from openssl ts -verify's standard error.
std::string verificationFailure(const std::string& verifyErrors, const std::string& printout) {
    const std::string authority = "the time-stamp authority '" + authorityName(printout) + "'";
    const auto says = [&](const char* text) {
        return verifyErrors.find(text) != std::string::npos;
    };
    if (says("message imprint mismatch")) return "the reply is for other data";
    if (says("certificate purpose")) {
        return authority +
               " is not meant for time-stamping: its certificate lacks the extended "
               "key usage timeStamping";
    }
    if (says("self-signed certificate") || says("unable to get local issuer certificate") ||
        says("unable to get issuer certificate")) {
        return authority + " is not trusted here (SSL_CERT_FILE, SSL_CERT_DIR)";
    }
    const std::string line = firstLineWith(verifyErrors, "error");
    return "the reply does not verify" + (line.empty() ? "" : ": " + line);
}

// Why an attempt failed, and the standard error text of its last command,
// which the report shows when no attempt succeeds.
struct AttemptFailure {
    std::string reason;
    std::string errorOutput;
};

// Why an attempt got no usable reply, in the words of the tool that noticed.
// An overlong reply comes first: the cut-off reply also makes curl fail. curl
// names an HTTP error status; openssl the status of a response it read.
std::string failureReason(const std::string& postErrors, const std::string& replyPath,
                          const std::string& printout, const std::string& printErrors) {
    if (isOverlong(replyPath)) return "the reply exceeds 1 MiB";
    for (const std::string& line :
         {firstLineWith(postErrors, "curl: "), firstLineWith(printout, "Status: "),
          replyThatIsNoResponse(replyPath), firstLineWith(printErrors, "error")}) {
        if (!line.empty()) return line;
    }
    return "the reply cannot be read";
}

// One attempt: build the query, post it, read the reply's status, and check
// that a granted reply belongs to the query and to a trusted authority. Text
// on standard error does not end an attempt by itself. The reply reaches its
// file through head, which bounds it; the redirection empties the file first,
// so no attempt reads a reply left by another. An HTTP error status makes
// curl say so; the body is kept all the same. Returns why the attempt failed,
// or nothing when the reply was granted and checked.
std::optional<AttemptFailure> attemptTimestamp(CommandRunner& runner, const Exchange& exchange) {
    runner.run("openssl ts -query -data " + shellQuote(exchange.dataPath) +
               " -cert -sha512 -no_nonce -out " + shellQuote(exchange.queryPath));
    const std::string postErrors =
        runner
            .run("cat " + shellQuote(exchange.queryPath) +
                 " | curl -s -S --fail-with-body --max-time " +
                 curlSeconds(exchange.limits.attemptTime) + " -H " +
                 shellQuote("Content-Type: application/timestamp-query") + " --data-binary @- " +
                 shellQuote(exchange.tsaServer) + " | head -c " + kKeptReplyBytes + " > " +
                 shellQuote(exchange.replyPath))
            .errorOutput;
    const CommandResult reading =
        runner.run("openssl ts -reply -text -in " + shellQuote(exchange.replyPath));
    const std::string& printout = reading.output;
    if (printout.find("Status: Granted") == std::string::npos || isOverlong(exchange.replyPath)) {
        return AttemptFailure{
            failureReason(postErrors, exchange.replyPath, printout, reading.errorOutput),
            reading.errorOutput};
    }
    const CommandResult verification =
        runner.run("openssl ts -verify -queryfile " + shellQuote(exchange.queryPath) + " -in " +
                   shellQuote(exchange.replyPath) + exchange.trustStore);
    if (verification.output.find("Verification: OK") != std::string::npos) return std::nullopt;
    return AttemptFailure{verificationFailure(verification.errorOutput, printout),
                          verification.errorOutput};
}

}  // namespace

void requestTimestamp(CommandRunner& runner, const std::string& dataPath,
                      const std::string& queryPath, const std::string& tsaServer,
                      const std::string& replyPath, const TimestampLimits& limits) {
    const Exchange exchange{dataPath,  queryPath, tsaServer,
                            replyPath, limits,    trustStoreOptions(defaultTrustStore(runner))};
    const std::string attempts = std::to_string(limits.pauses.size() + 1);
    AttemptFailure failure;
    for (size_t attempt = 0; attempt <= limits.pauses.size(); ++attempt) {
        if (attempt > 0) pause(limits.pauses[attempt - 1]);
        auto attemptFailure = attemptTimestamp(runner, exchange);
        if (!attemptFailure) return;
        failure = std::move(*attemptFailure);
        // Said at once, so that a user waiting on a slow server knows why.
        writeErr("qvsignelf: time-stamp attempt " + std::to_string(attempt + 1) + " of " +
                 attempts + " failed: " + failure.reason + '\n');
    }
    throw AdvisedError(" timestamping error.", failure.errorOutput,
                       "qvsignelf: no time-stamp from the server '" + tsaServer + "' in " +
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
    updateSection(runner, inputPath, section::kTimestamp, reply);
}

}  // namespace qvsignelf
