#include "CommandWatchdog.h"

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

// Runs in the forked watchdog. A session of its own keeps group signals and a
// terminal's hang-up away; it holds no descriptor but its end of the socket,
// so that nobody waits for it on an output, a terminal or a lock.
[[noreturn]] void watch(int watchdogEnd) {
    setsid();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) signal(signalNumber, SIG_IGN);
    if (chdir("/") != 0) {
        // Only keeps a file system of the tool's busy; the watch goes on.
    }
    close_range(0, static_cast<unsigned>(watchdogEnd) - 1, 0);
    close_range(static_cast<unsigned>(watchdogEnd) + 1, ~0U, 0);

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
