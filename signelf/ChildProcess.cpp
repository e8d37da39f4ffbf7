#include "ChildProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>

#include "Interrupts.h"

namespace qvsignelf {
namespace {

// Blocks every signal for the lifetime of the object, then puts the caller's
// mask back.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous_);
    }
    ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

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
// watchdog that is stopped or gone must not hold up the tool or a command,
// which then runs unwatched (the parent-death signal still ends its shell).
void tell(int32_t message) {
    if (gToolEnd < 0) return;
    while (send(gToolEnd, &message, sizeof message, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
           errno == EINTR) {
    }
}

// Process groups that the watchdog keeps at once.
constexpr size_t kMostGroups = 64;

// Runs in the forked watchdog, which allocates nothing (see ChildProcess.h).
// A session of its own keeps group signals and a terminal's hang-up away; it
// holds no descriptor but its end of the socket, so that nobody waits for it
// on an output, a terminal or a lock. Where it cannot be sure of that, it ends
// at once, and commands run unwatched.
[[noreturn]] void watch(int watchdogEnd) {
    if (!closeAllDescriptorsBut(watchdogEnd)) _exit(0);
    setsid();
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) signal(signalNumber, SIG_IGN);
    if (chdir("/") != 0) {
        // Only keeps a file system of the tool's busy; the watch goes on.
    }

    // Every signal is ignored, so nothing interrupts the wait: an error, like
    // the end, means the tool is gone. Commands run one at a time and each is
    // released when it ends, so the list stays short; a full one drops the
    // newest.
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

// Starts the watchdog unless it runs. Where it cannot start, commands run
// unwatched.
void startCommandWatchdog() {
    if (gToolEnd >= 0) return;
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_t pid;
    {
        const AllSignalsBlocked blocked;
        pid = fork();
        if (pid == 0) watch(ends[1]);
    }
    close(ends[1]);
    if (pid < 0) {
        close(ends[0]);
        return;
    }
    gToolEnd = ends[0];
}

// The command's part of the window. It gets the tool's id from the start, as
// the parent-death signal is asked for after the tool may already have died.
struct CommandStart {
    CommandChild& child;
    pid_t tool;
};

// Runs in the child, on a stack of its own, while the tool waits; it writes
// nothing of the tool's memory but execError. Left alone by the address
// sanitizer, which takes a stack that is not the thread's for an error and
// says so on the command's standard error.
__attribute__((no_sanitize("address"))) int runCommandChild(void* argument) {
    auto& start = *static_cast<CommandStart*>(argument);
    // A session of its own: no controlling terminal that could stop the
    // command, and its own process group, so that an interrupted flow can end
    // the whole command, pipelines and their children included.
    setsid();
    // Should the tool die, the shell dies with it, and the watchdog ends the
    // rest of the group.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != start.tool) _exit(127);
    tell(getpid());
    prepareSignalsForCommand();
    // The command starts with no signal blocked. A mask that the caller left
    // on this program (runtimes that take signals in a thread of their own
    // block them everywhere else) is no request to the tools, and a blocked
    // SIGTERM or SIGPIPE would change how the runner, or a pipeline whose
    // reader is done, ends them. What the caller ignores stays ignored.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nothing >= 0 && dup2(nothing, STDIN_FILENO) >= 0 &&
        dup2(start.child.outFd, STDOUT_FILENO) >= 0 &&
        dup2(start.child.errFd, STDERR_FILENO) >= 0) {
        execve(start.child.shell, start.child.argv, start.child.envp);
        start.child.execError = errno;
    }
    _exit(127);
}

// The commands' stack. One command starts at a time, and the tool waits
// while its child runs on it, so one stack serves every command; it stays
// mapped, so that no command pays for fresh pages.
alignas(64) char gCommandStack[256 * 1024];

}  // namespace

pid_t startCommand(CommandChild& child) {
    startCommandWatchdog();
    CommandStart start{child, getpid()};
    const AllSignalsBlocked blocked;
    return clone(runCommandChild, gCommandStack + sizeof gCommandStack,
                 CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
}

void releaseCommandGroup(pid_t group) { tell(-group); }

}  // namespace qvsignelf
