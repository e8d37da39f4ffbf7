/*
 * Records SIGINT, SIGTERM and SIGHUP in flags and a pipe instead of letting them end the program,
 * so that running code can stop at a point of its own choosing. The guard installs the handler and
 * its destructor puts the earlier dispositions back. In between, the handler sets the flags and
 * writes a byte, and throwIfInterrupted() turns the recorded number into an exception. All state
 * is global to the process, so two guards must not be alive at once.
 */
#include "Interrupts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <system_error>

namespace qvsignelf {
namespace {

constexpr int kHandledSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr int kSignalCount = sizeof kHandledSignals / sizeof kHandledSignals[0];

volatile sig_atomic_t gPendingSignal = 0;
// Unlike gPendingSignal, this stays set after throwIfInterrupted() and is cleared only when a
// guard is constructed.
volatile sig_atomic_t gSignalArrived = 0;
// Self-pipe: the handler writes one byte so that a waiting poll wakes up
// without a race between checking the flag and starting to wait.
int gWakeFds[2] = {-1, -1};
struct sigaction gPreviousActions[kSignalCount];
struct sigaction gPreviousPipeAction;

void recordSignal(int signalNumber) {
    // write() may change errno, which the interrupted code may be about to read.
    const int savedErrno = errno;
    gPendingSignal = signalNumber;
    gSignalArrived = 1;
    if (gWakeFds[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = write(gWakeFds[1], &byte, 1);
    }
    errno = savedErrno;
}

void drainWakeFd() {
    char buffer[64];
    while (gWakeFds[0] >= 0 && read(gWakeFds[0], buffer, sizeof buffer) > 0) {
    }
}

bool ignoredAtStart(const struct sigaction& action) { return action.sa_handler == SIG_IGN; }

void setDisposition(int signalNumber, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, previous);
}

}  // namespace

Interrupted::Interrupted(int signalNumber)
    : std::runtime_error(std::string("interrupted: ") + strsignal(signalNumber)) {}

InterruptGuard::InterruptGuard() {
    // Non-blocking at both ends: a full pipe cannot hang the handler, and draining ends once the
    // pipe is empty.
    if (pipe2(gWakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "creating the interrupt pipe");
    }
    // Cleared before the handlers go in, so a signal that arrives during the setup is kept.
    gPendingSignal = 0;
    gSignalArrived = 0;
    // No SA_RESTART: a waiting poll must return so the runner can react.
    for (int i = 0; i < kSignalCount; ++i) {
        sigaction(kHandledSignals[i], nullptr, &gPreviousActions[i]);
        // A signal ignored from the start, as SIGHUP is under nohup, stays ignored.
        if (!ignoredAtStart(gPreviousActions[i])) {
            setDisposition(kHandledSignals[i], recordSignal, nullptr);
        }
    }
    setDisposition(SIGPIPE, SIG_IGN, &gPreviousPipeAction);
}

InterruptGuard::~InterruptGuard() {
    // Handlers are restored before the pipe closes, so none can write to a closed or reused
    // descriptor.
    for (int i = 0; i < kSignalCount; ++i) {
        sigaction(kHandledSignals[i], &gPreviousActions[i], nullptr);
    }
    sigaction(SIGPIPE, &gPreviousPipeAction, nullptr);
    close(gWakeFds[0]);
    close(gWakeFds[1]);
    gWakeFds[0] = gWakeFds[1] = -1;
}

int interruptWakeFd() { return gWakeFds[0]; }

bool interruptPending() {
    // Drained before the flag is read: a signal landing in between leaves its byte, so the next
    // poll still wakes.
    drainWakeFd();
    return gPendingSignal != 0;
}

bool interruptArrived() { return gSignalArrived != 0; }

void throwIfInterrupted() {
    const int signalNumber = gPendingSignal;
    if (signalNumber != 0) {
        gPendingSignal = 0;
        drainWakeFd();
        throw Interrupted(signalNumber);
    }
}

void resetSignalsInChild() {
    if (gWakeFds[0] < 0) return;  // no guard: the dispositions are the program's own
    for (int i = 0; i < kSignalCount; ++i) {
        if (!ignoredAtStart(gPreviousActions[i]))
            setDisposition(kHandledSignals[i], SIG_DFL, nullptr);
    }
    // An ignored signal stays ignored across exec, unlike a handled one, so SIGPIPE needs this
    // explicit reset.
    if (!ignoredAtStart(gPreviousPipeAction)) setDisposition(SIGPIPE, SIG_DFL, nullptr);
}

}  // namespace qvsignelf
