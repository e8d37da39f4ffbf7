#pragma once

#include <functional>
#include <string>

#include "AdvisedError.h"
#include "CommandRunner.h"
#include "InputLock.h"
#include "PrivateDirectory.h"
#include "WorkFiles.h"

namespace qvsignelf {

// What a flow's work is given beside its runner: its work files, the
// private directory that holds them, and the lock on the input.
struct FlowContext {
    const WorkFiles& files;
    PrivateDirectory& privateDirectory;
    const InputLock& lock;
};

// Runs a flow's work on the input, locked in the given mode, in a private
// directory inside tempDir. A standard exception from the work is reported as
// "qvsignelf error: <text>" followed by the standard error text of the
// command that failed (CommandError), and then by the advice of an
// AdvisedError; the work files are removed after every outcome, and the
// directory with them. Returns the work's result, or false after a reported error.
// The result stands once the work has returned it: an interruption or a
// closed output during the clean-up does not change it. Other errors of the
// clean-up reach the caller.
bool runFlow(CommandRunner& runner, const std::string& tempDir, const std::string& inputPath,
             InputLock::Mode lockMode, const std::function<bool(const FlowContext&)>& work);

// Writes "qvsignelf error: <text>" and a newline to standard error, where it can.
void reportError(const std::string& text);

// The same for an error with advice: its text, the standard error of the
// command behind it, and the advice on a line of its own.
void reportError(const AdvisedError& error);

}  // namespace qvsignelf
