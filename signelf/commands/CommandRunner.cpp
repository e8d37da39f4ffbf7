/*
 * Runs one shell command line from start to verdict. run() readies the supervision, builds the
 * pipes and the argument and environment arrays, starts the child and hands the read ends to
 * superviseCommand(), which fills the two texts. The outcome is then judged in a fixed order: a
 * failed start, an interruption, a command that stayed stopped, an end by signal. An ordinary
 * nonzero exit status is no error here; runOrThrow() adds a test of the error text. Secrets held
 * by the runner are merged into the environment anew for each command.
 */
#include "CommandRunner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "ChildProcess.h"
#include "Console.h"
#include "FileNames.h"
#include "Interrupts.h"
#include "OpenFile.h"
#include "ProcessGroup.h"

extern char** environ;

namespace qvsignelf {
namespace {

struct Pipe {
    OpenFile read;
    OpenFile write;
};

// Creates a pipe whose ends are closed in the child on exec; dup2 clears the
// flag on the copies that become the child's standard output and error.
Pipe makePipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw CommandNotStarted(strerror(errno));
    return Pipe{OpenFile::adopt(fds[0]), OpenFile::adopt(fds[1])};
}

// The pointers lead into the strings' own buffers, so the vector passed in must outlive the result
// and stay unchanged while it is used. The null pointer at the end closes the array, as exec
// requires.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// A command whose shell ended by a signal, or reported with the status
// 128 + n that its command did, did not run to its end.
void throwIfEndedBySignal(const std::string& commandLine, int status,
                          const std::string& errorOutput) {
    // A status of 143 gives 143 - 128 = 15, SIGTERM. 128 itself, and 128 + NSIG or more, count as
    // ordinary exits.
    constexpr int kSignalledStatus = 128;
    int signalNumber = 0;
    if (WIFSIGNALED(status)) {
        signalNumber = WTERMSIG(status);
    } else if (WIFEXITED(status) && WEXITSTATUS(status) > kSignalledStatus &&
               WEXITSTATUS(status) < kSignalledStatus + NSIG) {
        signalNumber = WEXITSTATUS(status) - kSignalledStatus;
    }
    if (signalNumber == 0) return;
    throw CommandError("error executing " + commandLine + ": ended by signal " +
                           std::to_string(signalNumber) + " (" + strsignal(signalNumber) + ")",
                       errorOutput);
}

// Adds the secret to the list, or replaces the value of the one of its name.
void putSecret(std::vector<Secret>& secrets, const Secret& secret) {
    auto existing = std::find_if(secrets.begin(), secrets.end(),
                                 [&](const Secret& held) { return held.first == secret.first; });
    if (existing != secrets.end()) {
        existing->second = secret.second;
    } else {
        secrets.push_back(secret);
    }
}

}  // namespace

ShellNotRunnable::ShellNotRunnable(const std::string& shell, int error)
    : CommandNotStarted("cannot run the shell '" + shell + "': " + strerror(error)) {}

CommandRunner::CommandRunner(bool verbose) : verbose_(verbose) {
    const char* shell = std::getenv("SHELL");
    if (shell == nullptr) throw std::runtime_error("Unable to detect default shell.");
    shell_ = shell;
}

void CommandRunner::setSecret(const std::string& name, const std::string& value) {
    putSecret(secrets_, {name, value});
}

// The tools' texts are judged by their English words ("can't dump section",
// "EOF on"): every command runs in the C locale, whatever the caller's
// language, which would translate them.
const char* const kLocale = "LC_ALL=C";

std::vector<std::string> CommandRunner::childEnvironment(
    const std::vector<Secret>& commandSecrets) const {
    // Merged in a copy, so that a command's own secrets do not stay for the next one.
    std::vector<Secret> secrets = secrets_;
    for (const Secret& secret : commandSecrets) putSecret(secrets, secret);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const bool replaced = std::any_of(secrets.begin(), secrets.end(), [&](const Secret& s) {
            // The "=" is compared along with the name: a secret FOO replaces FOO=1 but leaves
            // FOOBAR=1 alone.
            return text.compare(0, s.first.size() + 1, s.first + "=") == 0;
        });
        if (!replaced && text.compare(0, 7, "LC_ALL=") != 0) environment.push_back(text);
    }
    environment.push_back(kLocale);
    for (const auto& [name, value] : secrets) environment.push_back(name + "=" + value);
    return environment;
}

CommandResult CommandRunner::run(const std::string& commandLine,
                                 const std::vector<Secret>& commandSecrets) {
    throwIfInterrupted();
    // Must come before the start: children noted here are spared when the command's leftovers are
    // killed, while one started later, even by the precondition, is not.
    prepareSupervision();
    if (precondition_) precondition_();

    Pipe out = makePipe();
    Pipe err = makePipe();

    std::vector<std::string> arguments = {baseName(shell_), "-c", commandLine};
    std::vector<std::string> environment = childEnvironment(commandSecrets);
    std::vector<char*> argv = pointersTo(arguments);
    std::vector<char*> envp = pointersTo(environment);
    // The child shares this memory until its exec, so the error numbers it stores here can be read
    // by the tool afterwards.
    CommandChild child{out.write.fd(), err.write.fd(), shell_.c_str(), argv.data(), envp.data()};
    const pid_t pid = startCommand(child);
    // The tool's write ends must go before the reading starts: while one is open, its pipe never
    // reaches end of file and the supervision would keep waiting.
    out.write = OpenFile();
    err.write = OpenFile();
    if (pid < 0) throw CommandNotStarted("Failed to fork");

    CommandResult result;
    const CommandEnd end = superviseCommand(pid, std::move(out.read), std::move(err.read),
                                            result.output, result.errorOutput);
    // Looked at only after the supervision, which also reaps a child that ended without running
    // the shell.
    if (child.execError != 0) throw ShellNotRunnable(shell_, child.execError);
    if (child.startError != 0) {
        throw CommandNotStarted("error executing " + commandLine +
                                ": could not start: " + strerror(child.startError));
    }

    // Echoed before the checks below, so that the texts of a command that fails them are shown
    // too.
    if (verbose_) echo(commandLine, result);
    // Comes before the checks of how the command ended: an interruption makes the supervision send
    // SIGTERM, which would otherwise be reported as the command's own failure.
    throwIfInterrupted();
    if (end.stuck) throw CommandError("stopped while executing " + commandLine, result.errorOutput);
    // Ended for a signal that an earlier step has thrown already.
    if (end.ended) throwIfEverInterrupted();
    throwIfEndedBySignal(commandLine, end.status, result.errorOutput);
    return result;
}

CommandResult CommandRunner::runOrThrow(const std::string& commandLine) {
    CommandResult result = run(commandLine);
    // A command that exits with 1 in silence passes; one that exits with 0 but prints a warning to
    // standard error fails.
    if (!result.errorOutput.empty()) {
        throw CommandError("error executing " + commandLine, result.errorOutput);
    }
    return result;
}

void CommandRunner::echo(const std::string& commandLine, const CommandResult& result) const {
    writeOut(commandLine + '\n');
    if (!result.output.empty()) writeOut(result.output + '\n');
    if (!result.errorOutput.empty()) writeErr(result.errorOutput + '\n');
}

std::string shellQuote(const std::string& value) {
    std::string quoted = "'";
    for (const char c : value) {
        if (c == '\'') {
            // Closes the quotes, adds an escaped quote and opens them again: it's becomes
            // 'it'\''s'. An empty value still gives a word, ''.
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

}  // namespace qvsignelf
