#include "ChildProcess.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "Interrupts.h"
#include "Watchdog.h"

namespace qvsignelf {
namespace {

// The command's part of the window. It gets the tool's id from the start, as
// the parent-death signal is asked for after the tool may already have died.
struct CommandStart {
    CommandChild& child;
    pid_t tool;
};

// Runs in the child, on a stack of its own, while the tool waits; it writes
// nothing of the tool's memory but startError and execError. Left alone by the address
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
    tellWatchdogGroupStarts(getpid());
    prepareSignalsForCommand();
    // The command starts with no signal blocked. A mask that the caller left
    // on this program (runtimes that take signals in a thread of their own
    // block them everywhere else) is no request to the tools, and a blocked
    // SIGTERM or SIGPIPE would change how the runner, or a pipeline whose
    // reader is done, ends them. What the caller ignores stays ignored.
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    // No command leaves a core file: a crash of one that holds the pass
    // phrase, a PIN or a key would write them to disk. The hard limit too, so
    // that no shell start-up raises it again.
    const rlimit noCore{0, 0};
    const int nothing = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (setrlimit(RLIMIT_CORE, &noCore) != 0 || nothing < 0 || dup2(nothing, STDIN_FILENO) < 0 ||
        dup2(start.child.outFd, STDOUT_FILENO) < 0 || dup2(start.child.errFd, STDERR_FILENO) < 0) {
        start.child.startError = errno;
        _exit(127);
    }
    execve(start.child.shell, start.child.argv, start.child.envp);
    start.child.execError = errno;
    _exit(127);
}

// The commands' stack. One command starts at a time, and the tool waits
// while its child runs on it, so one stack serves every command; it stays
// mapped, so that no command pays for fresh pages.
alignas(64) char gCommandStack[256 * 1024];

}  // namespace

pid_t startCommand(CommandChild& child) {
    CommandStart start{child, getpid()};
    const AllSignalsBlocked blocked;
    return clone(runCommandChild, gCommandStack + sizeof gCommandStack,
                 CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
}

}  // namespace qvsignelf
