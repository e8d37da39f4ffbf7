#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qvsignelf {

// The watchdog ends the commands that are still running when the tool ends,
// whichever way it ends (SIGKILL and the OOM killer included). It is a small
// child of the tool, in a session of its own, that learns of each command's
// process group through a socket that only the tool holds, and kills every
// group it still knows of once that socket reaches its end: when the tool is
// gone. When the tool ends normally (exit), it closes the socket and reaps
// the watchdog, waiting at most a second, so that not even a zombie of the
// run is left to a PID 1 that never reaps.
//
// It runs as a copy of the tool until it has closed every descriptor but its
// end of the socket, so it keeps the window rule of ChildProcess.h: nothing
// allocates, locks or throws there.

// Starts the watchdog unless it runs, and waits until it has closed every
// other descriptor, so that nobody waits for it on an output, a terminal or a
// lock. Returns the reason when it cannot start or cannot be sure of that:
// then no command may run.
std::optional<std::string> startWatchdog();

// Tells the watchdog that a command's group starts. Async-signal-safe: called
// in the command's child before it executes the command.
void tellWatchdogGroupStarts(pid_t group);

// Tells the watchdog that the command's group has ended. Called once the
// group's leader has ended, before it is reaped, so that the group's id cannot
// meanwhile be given to another process.
void releaseCommandGroup(pid_t group);

}  // namespace qvsignelf
