#pragma once

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>

namespace qvsignelf {

// Raised when a signal that would have ended the tool arrived while it was
// working.
class Interrupted : public std::runtime_error {
  public:
    explicit Interrupted(int signalNumber);
};

// The tool's signal policy while alive. Every signal whose default would end
// the program (SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, the real-time
// signals, ...) is recorded instead, so that the running flow can undo its
// work and clean up; a signal that was ignored when the guard was made
// (nohup, trap '' HUP, a background job's SIGINT) stays ignored. The fault
// signals (SIGSEGV, SIGABRT, ...) are recorded only when another process
// sent them: a fault of the program's own still ends it as before. SIGPIPE
// is ignored, so that a closed output shows as a failed write; SIGCHLD is at
// its default, so that the tool can wait for its commands; stop signals keep
// their default. The recorded signals are unblocked while the guard
// lives, whatever mask the program was started with.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// When the first signal was recorded while the guard lives, also after it has
// been thrown; none before, and none once the guard has ended. The one way to ask whether the run is ending, in
// which case nothing may hold it up.
std::optional<std::chrono::steady_clock::time_point> interruptedAt();

// Throws Interrupted, and forgets the signal, when one has been recorded.
void throwIfInterrupted();

// The one wait of the tool: until one of the descriptors (at most three) is
// ready, a signal is recorded, or timeoutMs pass (-1: no limit). The console,
// the lock and the runner all wait here, so that a signal ends every wait at
// once. Without watchInterrupts only the descriptors count, for a wait that
// goes on after the signal. Returns true when a signal is pending; the caller
// throws it or ends its work. Fails only when the system cannot wait.
bool waitForDescriptors(pollfd* fds, size_t count, int timeoutMs, bool watchInterrupts = true);

// Throws Interrupted with the last signal recorded while the guard lives,
// also one that was thrown or forgotten before.
void throwIfEverInterrupted();

// Blocks every signal for the lifetime of the object, then puts the caller's
// mask back: across the start of a child, so that none of the tool's handlers
// runs in the child before the child has given them up.
class AllSignalsBlocked {
  public:
    AllSignalsBlocked();
    ~AllSignalsBlocked();
    AllSignalsBlocked(const AllSignalsBlocked&) = delete;
    AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

  private:
    sigset_t previous_;
};

// Called in a command's child before it executes the command, so that the
// command starts with SIGCHLD at its default, whatever the caller set, and
// otherwise with the dispositions that the program itself was started with:
// executing it gives every recorded signal its default again, and this
// gives SIGPIPE, which the guard ignores, its default back unless it was
// ignored at start. A recorded signal that reaches the child before that acts
// as its default would. Async-signal-safe.
void prepareSignalsForCommand();

}  // namespace qvsignelf
