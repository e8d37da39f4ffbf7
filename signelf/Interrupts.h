#pragma once

#include <stdexcept>

namespace qvsignelf {

// Raised when SIGINT, SIGTERM or SIGHUP arrived while a flow was running.
class Interrupted : public std::runtime_error {
  public:
    explicit Interrupted(int signalNumber);
};

// While alive, SIGINT, SIGTERM and SIGHUP are recorded instead of ending the
// program, so that the running flow can undo its work and clean up.
class InterruptGuard {
  public:
    InterruptGuard();
    ~InterruptGuard();
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;
};

// A descriptor that becomes readable when a signal is recorded, or -1 when no
// guard is alive.
int interruptWakeFd();

// The recorded signal number, or 0.
int pendingInterrupt();

// Throws Interrupted, and forgets the signal, when one has been recorded.
void throwIfInterrupted();

}  // namespace qvsignelf
