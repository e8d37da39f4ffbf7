#include "CommandWatchdog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <vector>

namespace qvsignelf {
namespace {

// The tool's end of the socket; closed in every command by exec.
int gToolEnd = -1;

// A message is one process group: positive when its command starts, negated
// when it has ended. A packet socket keeps each one whole. Never waits: a
// watchdog that is stopped or gone must not hold up the tool or a command,
// which then runs unwatched (the parent-death signal still ends its shell).
void tell(int32_t message) {
    if (gToolEnd < 0) return;
    while (send(gToolEnd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
           errno == EINTR) {
    }
}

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

// Closes, but keep, every descriptor that /proc/self/fd lists; false when it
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

// Closes every descriptor but keep, in a forked child: without allocating,
// and on every kernel. close_range is missing before Linux 5.9 and may be
// refused by a seccomp profile that does not know it; /proc may be missing
// too. False when descriptors may be left open.
bool closeAllBut(int keep) {
    const auto number = static_cast<unsigned>(keep);
    if ((keep == 0 || close_range(0, number - 1, 0) == 0) && close_range(number + 1, ~0U, 0) == 0) {
        return true;
    }
    return closeListedBut(keep) || closeEveryNumberBut(keep);
}

// Runs in the forked watchdog. A session of its own keeps group signals and a
// terminal's hang-up away; it holds no descriptor but its end of the socket,
// so that nobody waits for it on an output, a terminal or a lock. Where it
// cannot be sure of that, it ends at once, and commands run unwatched.
[[noreturn]] void watch(int watchdogEnd) {
    if (!closeAllBut(watchdogEnd)) _exit(0);
    setsid();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) signal(signalNumber, SIG_IGN);
    if (chdir("/") != 0) {
        // Only keeps a file system of the tool's busy; the watch goes on.
    }

    // Every signal is ignored, so nothing interrupts the wait: an error, like
    // the end, means the tool is gone.
    std::vector<pid_t> groups;
    int32_t message;
    while (recv(watchdogEnd, &message, sizeof message, 0) == sizeof message) {
        if (message > 0) {
            groups.push_back(message);
        } else {
            groups.erase(std::remove(groups.begin(), groups.end(), -message), groups.end());
        }
    }
    for (const pid_t group : groups) kill(-group, SIGKILL);
    _exit(0);
}

}  // namespace

void startCommandWatchdog() {
    if (gToolEnd >= 0) return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    // The tool's handlers must not run in the watchdog before it ignores them.
    sigset_t all;
    sigset_t previousMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previousMask);
    const pid_t pid = fork();
    if (pid == 0) watch(ends[1]);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return;
    }
    gToolEnd = ends[0];
}

void watchCommandGroup(pid_t group) { tell(group); }

void releaseCommandGroup(pid_t group) { tell(-group); }

}  // namespace qvsignelf
