#include "CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "CommandWatchdog.h"
#include "Console.h"
#include "Interrupts.h"
#include "ProcessGroup.h"

extern char** environ;

namespace qvsignelf {
namespace {

constexpr size_t kReadChunk = 256;

int closeFd(int fd) {
    if (fd >= 0) close(fd);
    return -1;
}

struct Pipe {
    int read = -1;
    int write = -1;
};

// Creates a pipe whose ends are closed in the child on exec; dup2 clears the
// flag on the copies that become the child's standard output and error.
Pipe makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error(strerror(errno));
    return Pipe{fds[0], fds[1]};
}

void closePipe(Pipe& pipe) {
    pipe.read = closeFd(pipe.read);
    pipe.write = closeFd(pipe.write);
}

std::string baseNameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Appends at most one chunk; false at end of file or on a read error.
bool readChunk(int fd, std::string& sink) {
    char buffer[kReadChunk];
    ssize_t count;
    do {
        count = read(fd, buffer, sizeof buffer);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return false;
    sink.append(buffer, static_cast<size_t>(count));
    return true;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// What the child of one command needs, and what it tells back: the child
// shares this memory until it has executed the shell or ended.
struct ChildStart {
    int outFd;
    int errFd;
    pid_t tool;
    const char* shell;
    char** argv;
    char** envp;
    // The error number of a shell that could not be executed.
    int execError;
};

// Runs in the child, on a stack of its own, while the tool waits: only
// async-signal-safe calls, and no write to the tool's memory but execError.
// Left alone by the address sanitizer, which takes a stack that is not the
// thread's for an error and says so on the command's standard error.
__attribute__((no_sanitize("address"))) int startCommand(void* argument) {
    auto& start = *static_cast<ChildStart*>(argument);
    // A session of its own: no controlling terminal that could stop the
    // command, and its own process group, so that an interrupted flow can end
    // the whole command, pipelines and their children included.
    setsid();
    // Should the tool die, the shell dies with it, and the watchdog ends the
    // rest of the group; the parent is asked, in case the tool died before.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != start.tool) _exit(127);
    watchCommandGroup(getpid());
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
    if (nothing >= 0 && dup2(nothing, STDIN_FILENO) >= 0 && dup2(start.outFd, STDOUT_FILENO) >= 0 &&
        dup2(start.errFd, STDERR_FILENO) >= 0) {
        execve(start.shell, start.argv, start.envp);
        start.execError = errno;
    }
    _exit(127);
}

// The child's stack. One command runs at a time, and the tool waits while the
// child runs on it, so one stack serves every command; it stays mapped, so
// that no command pays for fresh pages.
alignas(64) char gChildStack[256 * 1024];

// Starts the child as vfork does: it shares the tool's memory until it has
// executed the shell, so nothing is copied, and the tool goes on only then,
// when the command's session and group exist. Signals wait until the child
// has given up this program's handlers. -1 when no child can be started.
pid_t startChild(ChildStart& start) {
    sigset_t all;
    sigset_t previousMask;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previousMask);
    const pid_t pid = clone(startCommand, gChildStack + sizeof gChildStack,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, &start);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    return pid;
}

using Clock = std::chrono::steady_clock;

// A command with a process that stayed stopped, without running, from one
// check to the next this many times in a row, one second apart, will not go
// on by itself; one that is stopped and resumed from outside (a CPU limiter)
// runs in between.
constexpr auto kCheckInterval = std::chrono::seconds(1);
constexpr int kStoppedChecks = 2;
// How long an ended command is given after SIGTERM, and then after SIGKILL,
// before the runner stops waiting for its pipes.
constexpr auto kTerminateGrace = std::chrono::seconds(3);
constexpr auto kKillGrace = std::chrono::seconds(2);

// Ends a running command's process group when asked to, or when it stays
// stopped: SIGTERM, then SIGKILL after a grace period, each followed by
// SIGCONT so that stopped processes act on it. After a second grace period
// the runner gives up on the command's pipes, so every run ends in bounded
// time whatever the command does.
class CommandStopper {
  public:
    explicit CommandStopper(ProcessGroup& group) : group_(group) {}

    bool ending() const { return phase_ != Phase::running; }
    bool givenUp() const { return phase_ == Phase::givenUp; }
    // True when the command was ended because it stayed stopped.
    bool stuck() const { return stuck_; }

    void end() {
        if (!ending()) sendAndWait(SIGTERM, Phase::terminating, kTerminateGrace);
    }

    // Milliseconds until check() has something to do.
    int msToNextCheck() const {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(nextCheck_ - Clock::now());
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    }

    void check() {
        if (Clock::now() < nextCheck_) return;
        switch (phase_) {
            case Phase::running:
                stoppedChecks_ = group_.stoppedWithoutRunning() ? stoppedChecks_ + 1 : 0;
                stuck_ = stoppedChecks_ >= kStoppedChecks;
                nextCheck_ = Clock::now() + kCheckInterval;
                if (stuck_) end();
                break;
            case Phase::terminating:
                sendAndWait(SIGKILL, Phase::killing, kKillGrace);
                break;
            case Phase::killing:
            case Phase::givenUp:
                phase_ = Phase::givenUp;
                break;
        }
    }

  private:
    enum class Phase { running, terminating, killing, givenUp };

    void sendAndWait(int signalNumber, Phase next, Clock::duration grace) {
        group_.signal(signalNumber);
        group_.signal(SIGCONT);
        phase_ = next;
        nextCheck_ = Clock::now() + grace;
    }

    ProcessGroup& group_;
    Phase phase_ = Phase::running;
    Clock::time_point nextCheck_ = Clock::now() + kCheckInterval;
    int stoppedChecks_ = 0;
    bool stuck_ = false;
};

}  // namespace

ShellNotRunnable::ShellNotRunnable(const std::string& shell, int error)
    : std::runtime_error("cannot run the shell '" + shell + "': " + strerror(error)) {}

CommandRunner::CommandRunner(bool verbose) : verbose_(verbose) {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr) throw std::runtime_error("Unable to detect default shell.");
    shell_ = shell;
}

void CommandRunner::setSecret(const std::string& name, const std::string& value) {
    auto existing = std::find_if(secrets_.begin(), secrets_.end(),
                                 [&](const auto& secret) { return secret.first == name; });
    if (existing != secrets_.end()) {
        existing->second = value;
    } else {
        secrets_.emplace_back(name, value);
    }
}

std::vector<std::string> CommandRunner::childEnvironment() const {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool replaced = std::any_of(secrets_.begin(), secrets_.end(), [&](const auto& s) {
            return text.compare(0, s.first.size() + 1, s.first + "=") == 0;
        });
        if (!replaced) environment.push_back(text);
    }
    for (const auto& [name, value] : secrets_) environment.push_back(name + "=" + value);
    return environment;
}

void CommandRunner::run(const std::string& commandLine) {
    output_.clear();
    errorOutput_.clear();
    throwIfInterrupted();
    if (precondition_) precondition_();

    startCommandWatchdog();
    Pipe out = makePipe();
    Pipe err;
    try {
        err = makePipe();
    } catch (...) {
        closePipe(out);
        throw;
    }

    std::vector<std::string> arguments = {baseNameOf(shell_), "-c", commandLine};
    std::vector<std::string> environment = childEnvironment();
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    ChildStart start{out.write, err.write, getpid(), shell_.c_str(), argv.data(), envp.data(), 0};
    const pid_t pid = startChild(start);
    out.write = closeFd(out.write);
    err.write = closeFd(err.write);
    if (pid < 0) {
        closePipe(out);
        closePipe(err);
        throw std::runtime_error("Failed to fork");
    }

    ProcessGroup group(pid);
    const bool stuck = superviseCommand(group, out.read, err.read);
    if (start.execError != 0) throw ShellNotRunnable(shell_, start.execError);

    if (verbose_) echo(commandLine);
    throwIfInterrupted();
    if (stuck) throw std::runtime_error("stopped while executing " + commandLine);
}

// Reads both pipes until each reaches end of file and the shell has ended,
// taking whichever is ready, so that a command filling one pipe never stalls
// on the other. Returns true when the command had to be ended because it
// stayed stopped.
bool CommandRunner::superviseCommand(ProcessGroup& group, int outFd, int errFd) {
    int fds[2] = {outFd, errFd};
    std::string* sinks[2] = {&output_, &errorOutput_};
    CommandStopper stopper(group);
    // Asked once per round, so that the round waits for what it was told.
    bool waitingForExit = !group.leaderEnded();
    while ((fds[0] >= 0 || fds[1] >= 0 || waitingForExit) && !stopper.givenUp()) {
        pollfd polled[3] = {{fds[0], POLLIN, 0},
                            {fds[1], POLLIN, 0},
                            {waitingForExit ? group.exitFd() : -1, POLLIN, 0}};
        // Without an exit descriptor the leader's end is noticed by asking.
        const int timeout = waitingForExit && group.exitFd() < 0
                                ? std::min(stopper.msToNextCheck(), 20)
                                : stopper.msToNextCheck();
        if (waitForDescriptors(polled, 3, timeout, !stopper.ending())) stopper.end();
        for (int i = 0; i < 2; ++i) {
            if (polled[i].revents != 0 && !readChunk(fds[i], *sinks[i])) {
                fds[i] = closeFd(fds[i]);
            }
        }
        if (waitingForExit && (group.exitFd() < 0 || polled[2].revents != 0)) {
            waitingForExit = !group.leaderEnded();
        }
        stopper.check();
    }
    closeFd(fds[0]);
    closeFd(fds[1]);
    if (!stopper.givenUp()) group.reapLeader();
    return stopper.stuck();
}

void CommandRunner::runOrThrow(const std::string& commandLine) {
    run(commandLine);
    if (!errorOutput_.empty()) throw std::runtime_error("error executing " + commandLine);
}

void CommandRunner::echo(const std::string& commandLine) const {
    writeOut(commandLine + '\n');
    if (!output_.empty()) writeOut(output_ + '\n');
    if (!errorOutput_.empty()) writeErr(errorOutput_ + '\n');
}

std::string shellQuote(const std::string& value) {
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace qvsignelf
