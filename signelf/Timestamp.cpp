#include "Timestamp.h"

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

// Why an attempt got no usable reply, in the words of the tool that noticed.
// An overlong reply comes first: the cut-off reply also makes curl fail.
std::string failureReason(const std::string& postErrors, const std::string& replyPath,
                          const std::string& printout, const std::string& printErrors) {
    if (isOverlong(replyPath)) return "the reply exceeds 1 MiB";
    for (const std::string& line :
         {firstLineWith(postErrors, "curl: "), firstLineWith(printout, "Status: "),
          firstLineWith(printErrors, "error")}) {
        if (!line.empty()) return line;
    }
    return "the reply cannot be read";
}

// One attempt: build the query, post it, and read the reply's status. Text
// on standard error does not end an attempt; only the status line counts.
// The reply reaches its file through head, which bounds it; the redirection
// empties the file first, so no attempt reads a reply left by another.
// Returns why the attempt failed, or nothing when the reply was granted.
std::optional<std::string> attemptTimestamp(CommandRunner& runner, const std::string& dataPath,
                                            const std::string& queryPath,
                                            const std::string& tsaServer,
                                            const std::string& replyPath) {
    runner.run("openssl ts -query -data " + shellQuote(dataPath) +
               " -cert -sha512 -no_nonce -out " + shellQuote(queryPath));
    runner.run("cat " + shellQuote(queryPath) + " | curl -s -S --max-time " + kMaxSeconds + " -H " +
               shellQuote("Content-Type: application/timestamp-query") + " --data-binary @- " +
               shellQuote(tsaServer) + " | head -c " + kKeptReplyBytes + " > " +
               shellQuote(replyPath));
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
