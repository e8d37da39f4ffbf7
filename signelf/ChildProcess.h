#pragma once

#include <sys/types.h>

namespace qvsignelf {

// The tool's children: the shell of each command, and the watchdog that ends
// the commands that are still running when the tool ends, whichever way it
// ends (SIGKILL and the OOM killer included). This is the only place where
// the tool forks.
//
// The watchdog, a small process of its own forked when the first command
// starts, learns of each command's process group through a socket that only
// the tool holds, and kills every group it still knows of once that socket
// reaches its end: when the tool is gone. Where it cannot start, commands run
// unwatched; the parent-death signal still ends their shells.
//
// The window rule: between its start and exec (or its end) a child runs either
// inside the tool's own memory (a command, started as vfork does) or as a copy
// of it (the watchdog). There it makes only async-signal-safe calls: nothing
// allocates, locks or throws, since the tool's heap may be the child's too.
// Everything a child needs is made before its start.
//
// The mask: every signal is blocked across a start, so that none of the tool's
// handlers runs in a child before the child has given them up; the tool's own
// mask is back as soon as the start returns.

// What a command's child needs, and what it tells back.
struct CommandChild {
    int outFd;
    int errFd;
    const char* shell;
    char** argv;
    char** envp;
    // The error number of a shell that could not be executed; 0 otherwise.
    int execError = 0;
};

// Starts the shell of one command, as vfork does: the child shares the tool's
// memory until it has executed the shell or ended, so nothing is copied, and
// the call returns only then, when the command's session and process group
// exist and the watchdog (started here on first use) has been told of it.
// The command runs in a session of its own, with /dev/null as standard input,
// the pipes as standard output and error, no signal blocked, the dispositions
// the tool was started with, and the parent-death signal SIGKILL. -1 when no
// child can be started.
pid_t startCommand(CommandChild& child);

// Tells the watchdog that the command's group has ended. Called once the
// group's leader has ended, before it is reaped, so that the group's id cannot
// meanwhile be given to another process.
void releaseCommandGroup(pid_t group);

}  // namespace qvsignelf
