#include "Timestamp.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "CommandRunner.h"
#include "Console.h"
#include "Sections.h"
#include "WorkFiles.h"

namespace qvsignelf {
namespace {

constexpr int kAttempts = 4;

// An attempt without a complete reply within this time has failed.
const char* const kMaxSeconds = "60";
// A reply larger than this has failed; one byte more than it is kept, so that
// the size tells an overlong reply from a full one.
constexpr off_t kMaxReplyBytes = 1 << 20;
const std::string kKeptReplyBytes = std::to_string(kMaxReplyBytes + 1);
// How much of a reply that is not a time-stamp response a message shows.
constexpr size_t kShownReplyBytes = 60;
// The first byte of a DER time-stamp response, a SEQUENCE.
constexpr char kDerSequence = 0x30;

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

// One attempt: build the query, post it, and read the reply's status. Text
// on standard error does not end an attempt; only the status line counts.
// The reply reaches its file through head, which bounds it; the redirection
// empties the file first, so no attempt reads a reply left by another. An
// HTTP error status makes curl say so; the body is kept all the same.
// Returns why the attempt failed, or nothing when the reply was granted.
std::optional<std::string> attemptTimestamp(CommandRunner& runner, const std::string& dataPath,
                                            const std::string& queryPath,
                                            const std::string& tsaServer,
                                            const std::string& replyPath) {
    runner.run("openssl ts -query -data " + shellQuote(dataPath) +
               " -cert -sha512 -no_nonce -out " + shellQuote(queryPath));
    runner.run("cat " + shellQuote(queryPath) + " | curl -s -S --fail-with-body --max-time " +
               kMaxSeconds + " -H " + shellQuote("Content-Type: application/timestamp-query") +
               " --data-binary @- " + shellQuote(tsaServer) + " | head -c " + kKeptReplyBytes +
               " > " + shellQuote(replyPath));
    const std::string postErrors = runner.errorOutput();
    runner.run("openssl ts -reply -text -in " + shellQuote(replyPath));
    if (runner.output().find("Status: Granted") != std::string::npos && !isOverlong(replyPath)) {
        return std::nullopt;
    }
    return failureReason(postErrors, replyPath, runner.output(), runner.errorOutput());
}

}  // namespace

void requestTimestamp(CommandRunner& runner, const std::string& dataPath,
                      const std::string& queryPath, const std::string& tsaServer,
                      const std::string& replyPath) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        const auto failure = attemptTimestamp(runner, dataPath, queryPath, tsaServer, replyPath);
        if (!failure) return;
        // Said at once, so that a user waiting on a slow server knows why.
        writeErr("qvsignelf: time-stamp attempt " + std::to_string(attempt) + " of " +
                 std::to_string(kAttempts) + " failed: " + *failure + '\n');
    }
    throw std::runtime_error(" timestamping error.");
}

void embedTimestamp(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath,
                    const std::string& tsaServer) {
    const std::string query = files.path(suffix::kTimestampQuery);
    const std::string reply = files.path(suffix::kTimestampReply);
    const std::string placeholder = files.path(suffix::kTimestampPlaceholder);

    // The first reply only tells how long the embedded response will be.
    requestTimestamp(runner, inputPath, query, tsaServer, reply);
    runner.runOrThrow("touch " + shellQuote(placeholder) +
                      "; truncate --size=`stat --printf='%s' " + shellQuote(reply) + "` " +
                      shellQuote(placeholder));
    addSection(runner, inputPath, section::kTimestamp, placeholder);

    // The second reply stamps the file as it is signed: placeholder in place.
    requestTimestamp(runner, inputPath, query, tsaServer, reply);
    updateSection(runner, inputPath, section::kTimestamp, reply);
}

}  // namespace qvsignelf
