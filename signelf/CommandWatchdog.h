#pragma once

#include <sys/types.h>

namespace qvsignelf {

// Ends the commands that are still running when the tool ends, whichever way
// it ends (SIGKILL and the OOM killer included). A small process of its own,
// forked on first use, learns of each command's process group through a
// socket that only the tool holds, and kills every group it still knows of
// once that socket reaches its end: when the tool is gone.

// Starts the watchdog unless it runs. Where it cannot start, commands run
// unwatched.
void startCommandWatchdog();

// Called in a command's child before it executes the command, with its own
// process group. Async-signal-safe.
void watchCommandGroup(pid_t group);

// Called once the group's leader has ended, before it is reaped, so that the
// group's id cannot meanwhile be given to another process.
void releaseCommandGroup(pid_t group);

}  // namespace qvsignelf
