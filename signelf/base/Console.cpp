#include "Console.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "Interrupts.h"

namespace qvsignelf {
namespace {

// A pipe that poll reports writable takes this many bytes without blocking.
constexpr size_t kWriteChunk = PIPE_BUF;

[[noreturn]] void throwOutputError(const char* streamName, int error) {
    throw OutputError(std::string("writing to ") + streamName + ": " + strerror(error));
}

void waitUntilWritable(int fd, const char* streamName) {
    for (;;) {
        pollfd polled{fd, POLLOUT, 0};
        // After the first signal the run is ending: nothing may hold it up.
        waitForDescriptors(&polled, 1, interruptedAt().has_value() ? 0 : -1);
        // Writable, or in a state that the write itself reports.
        if (polled.revents != 0) return;
        throwIfInterrupted();
        if (interruptedAt().has_value()) throwOutputError(streamName, EAGAIN);
    }
}

void writeAll(int fd, const char* streamName, std::string_view text) {
    while (!text.empty()) {
        waitUntilWritable(fd, streamName);
        const ssize_t written = write(fd, text.data(), std::min(text.size(), kWriteChunk));
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throwOutputError(streamName, errno);
        text.remove_prefix(static_cast<size_t>(written));
    }
}

}  // namespace

void holdClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        // open() takes the lowest free descriptor, which is this one.
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) open("/dev/null", O_RDONLY);
    }
}

void writeOut(std::string_view text) { writeAll(STDOUT_FILENO, "standard output", text); }

void writeErr(std::string_view text) {
    try {
        writeAll(STDERR_FILENO, "standard error", text);
    } catch (const OutputError&) {
        // A message that cannot be shown does not change the outcome.
    }
}

void writeErrIfPossible(std::string_view text) noexcept {
    try {
        writeErr(text);
    } catch (const std::exception&) {
        // Interrupted while waiting for the stream: the run is ending anyway.
    }
}

}  // namespace qvsignelf
