/*
 * Runs a command line through the shell named by SHELL and collects its standard output and error
 * in two strings. run() clears the last results, builds the pipes, argument list and environment,
 * starts the child, and leaves superviseCommand() to drain the pipes until the shell has ended.
 * Secrets reach the command through its environment. A shell that cannot run, an interrupt and a
 * stuck command become exceptions; beyond that, runOrThrow() judges failure by error output.
 */
#include "CommandRunner.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "ChildProcess.h"
#include "Console.h"
#include "Interrupts.h"
#include "ProcessGroup.h"

extern char** environ;

namespace qvsignelf {
namespace {

constexpr size_t kReadChunk = 256;

// Returns -1 so that callers can overwrite their variable in the same statement; closing it again
// then does nothing, instead of hitting a number that has since been reused.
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

// The result points into the strings, so they must outlive it and stay unchanged. The final null
// ends the list, as exec requires.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ShellNotRunnable::ShellNotRunnable(const std::string& shell, int error)
    : std::runtime_error("cannot run the shell '" + shell + "': " + strerror(error)) {}

CommandRunner::CommandRunner(bool verbose) : verbose_(verbose) {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr) throw std::runtime_error("Unable to detect default shell.");
    shell_ = shell;
}

void CommandRunner::setSecret(const std::string& name, const std::string& value) {
    // Replacing an existing value keeps names unique, so that childEnvironment() emits one entry
    // per secret.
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
            // The comparison includes the '=', so a secret KEY replaces KEY=a but leaves KEYS=a
            // alone.
            return text.compare(0, s.first.size() + 1, s.first + "=") == 0;
        });
        if (!replaced) environment.push_back(text);
    }
    for (const auto& [name, value] : secrets_) environment.push_back(name + "=" + value);
    return environment;
}

void CommandRunner::run(const std::string& commandLine) {
    // Cleared before anything can throw, so that a failed run does not leave an earlier command's
    // output behind.
    output_.clear();
    errorOutput_.clear();
    throwIfInterrupted();
    if (precondition_) precondition_();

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
    CommandChild child{out.write, err.write, shell_.c_str(), argv.data(), envp.data()};
    const pid_t pid = startCommand(child);
    // While the parent holds a write end, the pipe cannot reach end of file and superviseCommand()
    // would keep waiting.
    out.write = closeFd(out.write);
    err.write = closeFd(err.write);
    if (pid < 0) {
        closePipe(out);
        closePipe(err);
        throw std::runtime_error("Failed to fork");
    }

    ProcessGroup group(pid);
    // superviseCommand() closes both read ends before it returns, so they are not closed here.
    const bool stuck = superviseCommand(group, out.read, err.read);
    if (child.execError != 0) throw ShellNotRunnable(shell_, child.execError);

    // Echoed before the two checks below, so that an interrupted or stuck command still shows what
    // it wrote.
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
        // poll() skips entries with a negative descriptor, so a closed pipe or an exit no longer
        // awaited drops out without changing the array's layout.
        pollfd polled[3] = {{fds[0], POLLIN, 0},
                            {fds[1], POLLIN, 0},
                            {waitingForExit ? group.exitFd() : -1, POLLIN, 0}};
        // Without an exit descriptor the leader's end is noticed by asking.
        const int timeout = waitingForExit && group.exitFd() < 0
                                ? std::min(stopper.msToNextCheck(), 20)
                                : stopper.msToNextCheck();
        if (waitForDescriptors(polled, 3, timeout, !stopper.ending())) stopper.end();
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, a hang-up included: data left in the pipe comes out chunk
            // by chunk over the rounds, and only then does end of file close it.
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
    // Unless the stopper gave up, the loop ends only after the leader has ended, so it is ready to
    // be reaped.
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

// Inside single quotes the shell treats no character as special, but a quote ends them. Each one
// therefore closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An
// empty value becomes '', which is still one argument.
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
