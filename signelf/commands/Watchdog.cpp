#include "Watchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Interrupts.h"

namespace qvsignelf {
namespace {

// Above this many possible descriptors, closing every number is too slow.
constexpr rlim_t kMostNumbersToClose = 1 << 20;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The descriptor that a /proc/self/fd entry names; -1 for "." and "..".
int descriptorNamed(const char* name) {
    if (!isDigit(*name)) return -1;
    int fd = 0;
    for (; isDigit(*name); ++name) fd = fd * 10 + (*name - '0');
    return *name == '\0' ? fd : -1;
}

// Closes every descriptor that /proc/self/fd lists, but keep; false when it
// cannot be read to its end.
bool closeListedBut(int keep) {
    const int directory = open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return false;
    alignas(dirent64) char entries[4096];
    ssize_t count;
    while ((count = getdents64(directory, entries, sizeof entries)) > 0) {
        for (ssize_t offset = 0; offset < count;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + offset);
            offset += entry->d_reclen;
            const int fd = descriptorNamed(entry->d_name);
            if (fd >= 0 && fd != keep && fd != directory) close(fd);
        }
    }
    close(directory);
    return count == 0;
}

// Closes every descriptor number below the limit on open descriptors, but
// keep; false when the limit is too high for that.
bool closeEveryNumberBut(int keep) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > kMostNumbersToClose) return false;
    for (int fd = 0; static_cast<rlim_t>(fd) < limit.rlim_cur; ++fd) {
        if (fd != keep) close(fd);
    }
    return true;
}

// Closes every descriptor but keep, on every kernel: close_range is missing
// before Linux 5.9 and may be refused by a seccomp profile that does not know
// it; /proc may be missing too. False when descriptors may be left open.
bool closeAllDescriptorsBut(int keep) {
    const auto number = static_cast<unsigned>(keep);
    if ((keep == 0 || close_range(0, number - 1, 0) == 0) && close_range(number + 1, ~0U, 0) == 0) {
        return true;
    }
    return closeListedBut(keep) || closeEveryNumberBut(keep);
}

// The tool's end of the socket; closed in every command by exec.
int gToolEnd = -1;

// A message is one process group: positive when its command starts, negated
// when it has ended. A packet socket keeps each one whole. Never waits: a
// watchdog that is stopped must not hold up the tool or a command.
void tell(int32_t message) {
    if (gToolEnd < 0) return;
    while (send(gToolEnd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
           errno == EINTR) {
    }
}

// The watchdog's first message: it holds no descriptor but its own.
constexpr int32_t kReady = 0;

// Process groups that the watchdog keeps at once.
constexpr size_t kMostGroups = 64;

// Keeps the groups that the tool tells of until the tool is gone, then kills
// those that are left. Every signal is ignored, so nothing interrupts the
// wait: an error, like the end, means the tool is gone. Commands run one at a
// time and each is released when it ends, so the list stays short; a full
// one drops the newest.
[[noreturn]] void watchGroups(int watchdogEnd) {
    pid_t groups[kMostGroups];
    size_t known = 0;
    int32_t message;
    while (recv(watchdogEnd, &message, sizeof message, 0) == sizeof message) {
        if (message > 0 && known < kMostGroups) {
            groups[known++] = message;
        } else if (message < 0) {
            known = static_cast<size_t>(std::remove(groups, groups + known, -message) - groups);
        }
    }
    for (size_t i = 0; i < known; ++i) kill(-groups[i], SIGKILL);
    _exit(0);
}

// Runs in the forked copy, which allocates nothing. A session of its own
// keeps group signals and a terminal's hang-up away. Where it cannot close
// every other descriptor it ends without its first message, and the tool
// refuses to run commands.
[[noreturn]] void watch(int watchdogEnd) {
    if (!closeAllDescriptorsBut(watchdogEnd)) _exit(0);
    setsid();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) signal(signalNumber, SIG_IGN);
    if (chdir("/") != 0) {
        // Only keeps a file system of the tool's busy; the watch goes on.
    }
    const int32_t ready = kReady;
    if (send(watchdogEnd, &ready, sizeof ready, MSG_NOSIGNAL) != sizeof ready) _exit(0);
    watchGroups(watchdogEnd);
}

// The watchdog's process id, once it runs: a child of the tool, so that the
// tool can reap it when it ends normally and leave no zombie to a PID 1 that
// never reaps (a container's "sleep infinity").
pid_t gWatchdog = -1;

// Forks the watchdog; returns the error number of a failed fork, or 0.
int forkWatchdog(int watchdogEnd) {
    const AllSignalsBlocked blocked;
    const pid_t watchdog = fork();
    if (watchdog == 0) watch(watchdogEnd);
    if (watchdog < 0) return errno;
    gWatchdog = watchdog;
    return 0;
}

// How long the tool waits for its watchdog at a normal end: it ends at once
// when the socket closes, unless it was stopped. The checks come 0.1 ms
// apart at first, and then ever further apart up to 5 ms, so that the run
// does not wait longer than the watchdog takes to end.
constexpr useconds_t kWatchdogEndUs = 1000 * 1000;
constexpr useconds_t kWatchdogFirstPollUs = 100;
constexpr useconds_t kWatchdogPollUs = 5 * 1000;

// At a normal end: closes the tool's end of the socket, which ends the
// watchdog, and reaps it, waiting a bounded time.
void endWatchdog() {
    if (gToolEnd < 0) return;
    close(gToolEnd);
    gToolEnd = -1;
    for (useconds_t waited = 0, step = kWatchdogFirstPollUs; waited <= kWatchdogEndUs;
         waited += step, step = std::min(step * 2, kWatchdogPollUs)) {
        const pid_t ended = waitpid(gWatchdog, nullptr, WNOHANG);
        if (ended != 0 && !(ended < 0 && errno == EINTR)) return;
        usleep(step);
    }
}

// Waits for the watchdog's first message; false when it ended without it.
bool watchdogReady(int toolEnd) {
    int32_t message = -1;
    ssize_t count;
    while ((count = recv(toolEnd, &message, sizeof message, 0)) < 0 && errno == EINTR) {
    }
    return count == sizeof message && message == kReady;
}

}  // namespace

std::optional<std::string> startWatchdog() {
    if (gToolEnd >= 0) return std::nullopt;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return strerror(errno);
    const int forkError = forkWatchdog(ends[1]);
    close(ends[1]);
    if (forkError != 0) {
        close(ends[0]);
        return strerror(forkError);
    }
    if (!watchdogReady(ends[0])) {
        close(ends[0]);
        while (waitpid(gWatchdog, nullptr, 0) < 0 && errno == EINTR) {
        }
        return "the watchdog cannot close the descriptors it inherited";
    }
    gToolEnd = ends[0];
    std::atexit(endWatchdog);
    return std::nullopt;
}

void tellWatchdogGroupStarts(pid_t group) { tell(group); }

void releaseCommandGroup(pid_t group) { tell(-group); }

}  // namespace qvsignelf
