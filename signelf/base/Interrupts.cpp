#include "Interrupts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

namespace qvsignelf {
namespace {

volatile sig_atomic_t gPendingSignal = 0;
// The last signal recorded while the guard lives; never forgotten.
volatile sig_atomic_t gArrivedSignal = 0;
// When the first of them arrived, on the monotonic clock.
timespec gArrivalTime{};
// Self-pipe: the handler writes one byte so that a waiting poll wakes up
// without a race between checking the flag and starting to wait.
int gWakeFds[2] = {-1, -1};
// Indexed by signal number: whether the guard records the signal, and the
// disposition it had before.
bool gRecorded[NSIG];
struct sigaction gPreviousActions[NSIG];
struct sigaction gPreviousPipeAction;
struct sigaction gPreviousChildAction;
// The signal mask that the program was started with.
sigset_t gStartMask;

// Stop signals and those whose default is to be ignored keep their default,
// SIGPIPE is ignored instead, and SIGKILL cannot be caught; every other signal
// would end the program, maybe with a core file.
bool endsTheProgram(int signalNumber) {
    switch (signalNumber) {
        case SIGKILL:
        case SIGSTOP:
        case SIGTSTP:
        case SIGTTIN:
        case SIGTTOU:
        case SIGCHLD:
        case SIGCONT:
        case SIGURG:
        case SIGWINCH:
        case SIGPIPE:
            return false;
        default:
            return true;
    }
}

// Signals that the system sends for a fault of the program's own, such as a
// bad memory access, or that abort() raises.
bool reportsAFault(int signalNumber) {
    switch (signalNumber) {
        case SIGSEGV:
        case SIGBUS:
        case SIGFPE:
        case SIGILL:
        case SIGTRAP:
        case SIGSYS:
        case SIGABRT:
            return true;
        default:
            return false;
    }
}

void setDisposition(int signalNumber, void (*handler)(int), struct sigaction* previous) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, previous);
}

// The process that made the guard. A command's child shares the tool's
// memory and handlers until it executes the command, and may get a signal
// before that.
pid_t gToolPid = 0;

// In a command's child the signal acts as its default would, without
// touching the tool's state: kill, since raise would signal the tool's thread.
bool actedAsDefaultInChild(int signalNumber) {
    if (getpid() == gToolPid) return false;
    setDisposition(signalNumber, SIG_DFL, nullptr);
    kill(getpid(), signalNumber);
    return true;
}

void recordSignal(int signalNumber) {
    const int savedErrno = errno;
    if (actedAsDefaultInChild(signalNumber)) {
        errno = savedErrno;
        return;
    }
    if (gArrivedSignal == 0) clock_gettime(CLOCK_MONOTONIC, &gArrivalTime);
    gPendingSignal = signalNumber;
    gArrivedSignal = signalNumber;
    if (gWakeFds[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t ignored = write(gWakeFds[1], &byte, 1);
    }
    errno = savedErrno;
}

// A fault must end the program as it would have without the guard: the
// previous handler (a sanitizer's) gets it, or, with the previous disposition
// back in place, the faulting instruction runs again or the signal is raised
// again once this handler returns.
void passOnFault(int signalNumber, siginfo_t* info, void* context) {
    const struct sigaction& previous = gPreviousActions[signalNumber];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(signalNumber, info, context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(signalNumber);
    } else {
        sigaction(signalNumber, &previous, nullptr);
        if (info->si_code <= 0) raise(signalNumber);
    }
}

// Only another process's kill is an interruption; the program's own fault
// or abort() is not.
void recordSentFault(int signalNumber, siginfo_t* info, void* context) {
    if (actedAsDefaultInChild(signalNumber)) return;
    if (info->si_code <= 0 && info->si_pid != getpid()) {
        recordSignal(signalNumber);
    } else {
        passOnFault(signalNumber, info, context);
    }
}

void drainWakeFd() {
    char buffer[64];
    while (gWakeFds[0] >= 0 && read(gWakeFds[0], buffer, sizeof buffer) > 0) {
    }
}

bool ignoredAtStart(const struct sigaction& action) { return action.sa_handler == SIG_IGN; }

// No SA_RESTART: a waiting poll must return so the runner can react.
void recordFromNowOn(int signalNumber) {
    if (!reportsAFault(signalNumber)) {
        setDisposition(signalNumber, recordSignal, nullptr);
        return;
    }
    struct sigaction action {};
    action.sa_sigaction = recordSentFault;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

// Empties the wake descriptor; true when a signal has been recorded.
bool interruptPending() {
    drainWakeFd();
    return gPendingSignal != 0;
}

}  // namespace

Interrupted::Interrupted(int signalNumber)
    : std::runtime_error(std::string("interrupted: ") + strsignal(signalNumber)) {}

InterruptGuard::InterruptGuard() {
    if (pipe2(gWakeFds, O_CLOEXEC | O_NONBLOCK) != 0) {
        throw std::system_error(errno, std::generic_category(), "creating the interrupt pipe");
    }
    gPendingSignal = 0;
    gArrivedSignal = 0;
    gToolPid = getpid();
    sigset_t recorded;
    sigemptyset(&recorded);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        // The C library refuses the signals it keeps for itself.
        gRecorded[signalNumber] =
            endsTheProgram(signalNumber) &&
            sigaction(signalNumber, nullptr, &gPreviousActions[signalNumber]) == 0 &&
            !ignoredAtStart(gPreviousActions[signalNumber]);
        if (gRecorded[signalNumber]) {
            recordFromNowOn(signalNumber);
            sigaddset(&recorded, signalNumber);
        }
    }
    setDisposition(SIGPIPE, SIG_IGN, &gPreviousPipeAction);
    // An ignored SIGCHLD would have the system reap the commands at once,
    // with their exit statuses and the ids of their process groups.
    setDisposition(SIGCHLD, SIG_DFL, &gPreviousChildAction);
    // A caller may start the program with signals blocked (some service
    // managers and language runtimes do): held back, they could not
    // interrupt it. The guard's signals are let through for as long as it
    // lives. Commands start with none blocked (see ChildProcess.h).
    pthread_sigmask(SIG_UNBLOCK, &recorded, &gStartMask);
}

InterruptGuard::~InterruptGuard() {
    pthread_sigmask(SIG_SETMASK, &gStartMask, nullptr);
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (gRecorded[signalNumber]) {
            sigaction(signalNumber, &gPreviousActions[signalNumber], nullptr);
        }
    }
    sigaction(SIGPIPE, &gPreviousPipeAction, nullptr);
    sigaction(SIGCHLD, &gPreviousChildAction, nullptr);
    close(gWakeFds[0]);
    close(gWakeFds[1]);
    gWakeFds[0] = gWakeFds[1] = -1;
    // What was recorded belongs to the guard's lifetime: commands that run
    // after it are not cut short for it.
    gPendingSignal = 0;
    gArrivedSignal = 0;
}

std::optional<std::chrono::steady_clock::time_point> interruptedAt() {
    if (gArrivedSignal == 0) return std::nullopt;
    // The steady clock is the monotonic clock.
    return std::chrono::steady_clock::time_point(std::chrono::seconds(gArrivalTime.tv_sec) +
                                                 std::chrono::nanoseconds(gArrivalTime.tv_nsec));
}

void throwIfEverInterrupted() {
    if (gArrivedSignal != 0) throw Interrupted(gArrivedSignal);
}

void throwIfInterrupted() {
    const int signalNumber = gPendingSignal;
    if (signalNumber != 0) {
        gPendingSignal = 0;
        drainWakeFd();
        throw Interrupted(signalNumber);
    }
}

bool waitForDescriptors(pollfd* fds, size_t count, int timeoutMs, bool watchInterrupts) {
    constexpr size_t kMost = 3;
    if (count > kMost) throw std::logic_error("waitForDescriptors: too many descriptors");
    pollfd polled[kMost + 1];
    std::copy(fds, fds + count, polled);
    polled[count] = {watchInterrupts ? gWakeFds[0] : -1, POLLIN, 0};
    const int result = poll(polled, count + 1, timeoutMs);
    // Interrupted by a handler (EINTR): the pending flag tells why.
    if (result < 0 && errno != EINTR) {
        throw std::system_error(errno, std::generic_category(), "waiting");
    }
    const bool ready = result > 0;
    for (size_t i = 0; i < count; ++i) fds[i].revents = ready ? polled[i].revents : 0;
    // The self-pipe holds a byte for a signal that came before the wait began.
    const bool woken = result < 0 || polled[count].revents != 0;
    return watchInterrupts && woken && interruptPending();
}

AllSignalsBlocked::AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
}

AllSignalsBlocked::~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

void prepareSignalsForCommand() {
    // A shell waits for its commands through SIGCHLD: one that the caller
    // ignores would make their ends vanish (bash then cannot wait for them).
    setDisposition(SIGCHLD, SIG_DFL, nullptr);
    if (gWakeFds[0] < 0) return;  // no guard: the dispositions are the program's own
    if (!ignoredAtStart(gPreviousPipeAction)) setDisposition(SIGPIPE, SIG_DFL, nullptr);
}

}  // namespace qvsignelf
