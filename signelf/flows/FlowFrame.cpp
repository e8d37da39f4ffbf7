#include "FlowFrame.h"

#include <cerrno>
#include <cstring>
#include <optional>

#include "AdvisedError.h"
#include "Console.h"
#include "Interrupts.h"

namespace qvsignelf {
namespace {

void removeWorkFiles(const WorkFiles& files, CommandRunner& runner) {
    try {
        files.removeAll(runner);
    } catch (const Interrupted&) {
        // The private directory goes on the way out, with whatever is left.
    } catch (const CommandNotStarted&) {
        // No command can start: the work met the same failure, or failed
        // before it, and reported that. The private directory goes on the way out.
    } catch (const OutputError&) {
    }
}

// The advice on a line of its own, after the command's text.
void writeAdvice(const std::string& errorOutput, const std::string& advice) {
    if (advice.empty()) return;
    const bool lineOpen = !errorOutput.empty() && errorOutput.back() != '\n';
    writeErrIfPossible((lineOpen ? "\n" : "") + advice + '\n');
}

// A tool that met a full temporary directory may say nothing of it, or write
// a short file that a later step takes for bad data: the report names it.
std::string withLackOfSpace(const std::string& text,
                            const std::optional<PrivateDirectory>& directory) {
    const std::string noSpace = strerror(ENOSPC);
    if (!directory || text.find(noSpace) != std::string::npos || hasRoomFor(directory->path(), 1)) {
        return text;
    }
    return text + " (" + directory->path() + ": " + noSpace + ")";
}

}  // namespace

void reportError(const std::string& text) { writeErrIfPossible("qvsignelf error: " + text + '\n'); }

void reportError(const AdvisedError& error) {
    reportError(std::string(error.what()));
    writeErrIfPossible(error.errorOutput());
    writeAdvice(error.errorOutput(), error.advice());
}

bool runFlow(CommandRunner& runner, const std::string& tempDir, const std::string& inputPath,
             InputLock::Mode lockMode, const std::function<bool(const FlowContext&)>& work) {
    std::optional<InputLock> lock;
    std::optional<PrivateDirectory> directory;
    std::optional<WorkFiles> files;
    bool result = false;
    try {
        lock.emplace(inputPath, lockMode);
        directory.emplace(tempDir);
        files.emplace(directory->path(), inputPath);
        result = work(FlowContext{*files, *directory, *lock});
    } catch (const AdvisedError& error) {
        reportError(error);
    } catch (const std::exception& error) {
        reportError(withLackOfSpace(error.what(), directory));
        writeErrIfPossible(errorOutputOf(error));
    }
    if (files) removeWorkFiles(*files, runner);
    return result;
}

}  // namespace qvsignelf
