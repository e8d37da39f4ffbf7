/*
 * Writes text straight to the standard descriptors, retrying until all of it is out, and reports a
 * failed write as an OutputError naming the stream.
 */
#include "Console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace qvsignelf {
namespace {

void writeAll(int fd, const char* streamName, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) {
            throw OutputError(std::string("writing to ") + streamName + ": " + strerror(errno));
        }
        // write() may take only part: after 3 of 10 bytes, the next round sends the other 7.
        text.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, "standard output", text); }

void writeErr(std::string_view text) { writeAll(STDERR_FILENO, "standard error", text); }

void writeErrIfPossible(std::string_view text) noexcept {
    try {
        writeErr(text);
    } catch (const OutputError&) {
    }
}

}  // namespace qvsignelf
