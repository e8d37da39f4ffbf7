#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "CommandError.h"

namespace qvsignelf {

// The shell named by SHELL could not be executed (missing, empty, not
// executable): no command can run.
class ShellNotRunnable : public CommandNotStarted {
  public:
    ShellNotRunnable(const std::string& shell, int error);
};

// An environment variable of a child whose value nothing shows: name, value.
using Secret = std::pair<std::string, std::string>;

// Everything a command that ran to its end wrote to its standard output and
// error.
struct CommandResult {
    std::string output;
    std::string errorOutput;
};

// Runs shell command lines one at a time through the shell named by SHELL
// and returns everything each command wrote. External tools that ran to
// their end are judged by these texts, never by their exit status; a command
// that did not run to its end fails.
class CommandRunner {
  public:
    // Throws "Unable to detect default shell." when SHELL is not set.
    explicit CommandRunner(bool verbose);

    // Runs the command line to completion, its shell started as
    // startCommand() says (ChildProcess.h), so that no terminal can stop it;
    // should the tool die, the command dies with it, and nothing that it
    // started outlives it. Fails when the child process cannot
    // be set up, when the command cannot be watched or could not start
    // (CommandNotStarted: "error executing <commandLine>: could not start:
    // <reason>"), when the shell cannot be executed (ShellNotRunnable), when
    // the program is interrupted (see Interrupts.h), when the command stays
    // stopped (CommandError), when it ended by a signal or its shell says so
    // with the status 128 + n (CommandError: "error executing <commandLine>:
    // ended by signal <n> (<description>)"), and when the echo cannot be
    // written. The command's environment also holds the secrets given here,
    // which no other command gets, and they replace those of setSecret() of
    // the same name.
    CommandResult run(const std::string& commandLine,
                      const std::vector<Secret>& commandSecrets = {});

    // Like run(), then fails with "error executing <commandLine>"
    // (CommandError) when the command wrote anything at all to its standard
    // error.
    CommandResult runOrThrow(const std::string& commandLine);

    // Adds or replaces an environment variable of every child. The value is
    // never part of a command line, the echo or a message.
    void setSecret(const std::string& name, const std::string& value);

    // A check made before each command starts: what it throws fails the run
    // before the command starts. An empty function makes none.
    void setPrecondition(std::function<void()> check) { precondition_ = std::move(check); }

  private:
    std::vector<std::string> childEnvironment(const std::vector<Secret>& commandSecrets) const;
    void echo(const std::string& commandLine, const CommandResult& result) const;

    std::string shell_;
    bool verbose_;
    std::vector<Secret> secrets_;
    std::function<void()> precondition_;
};

// Makes the value one word of POSIX shell syntax: enclosed in single quotes,
// each single quote inside written as '\''.
std::string shellQuote(const std::string& value);

}  // namespace qvsignelf
