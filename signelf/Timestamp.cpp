#include "Timestamp.h"

#include <stdexcept>

#include "CommandRunner.h"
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

// One attempt: build the query, post it, and read the reply's status. Text
// on standard error does not end an attempt; only the status line counts.
// The reply reaches its file through head, which bounds it; the redirection
// empties the file first, so no attempt reads a reply left by another.
bool attemptTimestamp(CommandRunner& runner, const std::string& dataPath,
                      const std::string& queryPath, const std::string& tsaServer,
                      const std::string& replyPath) {
    runner.run("openssl ts -query -data " + shellQuote(dataPath) +
               " -cert -sha512 -no_nonce -out " + shellQuote(queryPath));
    runner.run("cat " + shellQuote(queryPath) + " | curl -s -S --max-time " + kMaxSeconds + " -H " +
               shellQuote("Content-Type: application/timestamp-query") + " --data-binary @- " +
               shellQuote(tsaServer) + " | head -c " + kKeptReplyBytes + " > " +
               shellQuote(replyPath));
    runner.run("openssl ts -reply -text -in " + shellQuote(replyPath));
    return runner.output().find("Status: Granted") != std::string::npos && !isOverlong(replyPath);
}

}  // namespace

void requestTimestamp(CommandRunner& runner, const std::string& dataPath,
                      const std::string& queryPath, const std::string& tsaServer,
                      const std::string& replyPath) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (attemptTimestamp(runner, dataPath, queryPath, tsaServer, replyPath)) return;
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
