#pragma once

#include <sys/types.h>

#include <stdexcept>
#include <string>

namespace qvsignelf {

// The start of each command's shell. Beside the watchdog's (Watchdog.h), this
// is the only place where the tool makes a child.
//
// The window rule: between its start and exec (or its end) a child runs either
// inside the tool's own memory (a command, started as vfork does) or as a copy
// of it (the watchdog). There it makes only async-signal-safe calls: nothing
// allocates, locks or throws, since the tool's heap may be the child's too.
// Everything a child needs is made before its start.
//
// The mask: every signal is blocked across a start (AllSignalsBlocked), so
// that none of the tool's handlers runs in a child before the child has given
// them up; the tool's own mask is back as soon as the start returns.

// A command that did not start, so that nothing can be judged by its texts:
// its child failed before it could execute the shell, or no command may run.
class CommandNotStarted : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// What a command's child needs, and what it tells back.
struct CommandChild {
    int outFd;
    int errFd;
    const char* shell;
    char** argv;
    char** envp;
    // The error number of a step before the shell's execution that failed
    // (the core file limit, opening /dev/null, setting up the standard
    // streams); 0 otherwise.
    int startError = 0;
    // The error number of a shell that could not be executed; 0 otherwise.
    int execError = 0;
};

// Starts the shell of one command, as vfork does: the child shares the tool's
// memory until it has executed the shell or ended, so nothing is copied, and
// the call returns only then, when the command's session and process group
// exist and the watchdog, which must be running, has been told of it.
// The command runs in a session of its own, without core files (RLIMIT_CORE
// 0), with /dev/null as standard input,
// the pipes as standard output and error, no signal blocked, the dispositions
// the tool was started with (see prepareSignalsForCommand()), and the
// parent-death signal SIGKILL. -1 when no child can be started.
pid_t startCommand(CommandChild& child);

}  // namespace qvsignelf
