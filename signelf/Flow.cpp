/*
 * Runs an operation's work with a private directory and work files, turning a standard exception
 * from set-up or work into a printed report and false.
 */
#include "Flow.h"

#include <iostream>
#include <optional>

#include "Interrupts.h"

namespace qvsignelf {

void reportError(const std::string& text) {
    std::cerr << "qvsignelf error: " << text << '\n' << std::flush;
}

bool runFlow(CommandRunner& runner, const std::string& tempDir, const std::string& inputPath,
             const std::function<bool(const FlowContext&)>& work) {
    InterruptGuard interruptGuard;
    // Declared outside the try, so that the clean-up after a failure can still reach the files.
    std::optional<PrivateDirectory> directory;
    std::optional<WorkFiles> files;
    bool result = false;
    try {
        directory.emplace(tempDir);
        files.emplace(directory->path(), inputPath);
        result = work(FlowContext{*files, directory->path()});
    } catch (const std::exception& error) {
        reportError(error.what());
        std::cerr << runner.errorOutput() << std::flush;
    }
    // Unset when set-up threw first; standing outside the try, an exception from this clean-up
    // goes to the caller.
    if (files) files->removeAll(runner);
    return result;
}

}  // namespace qvsignelf
