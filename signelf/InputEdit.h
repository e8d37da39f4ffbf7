#pragma once

#include <functional>
#include <set>
#include <string>

#include "FileBackup.h"
#include "FlowFrame.h"

namespace qvsignelf {

// The in-place edit of the locked input, and the only code that changes it
// through the tools. Opening the edit saves the file in the flow's private
// directory; while the edit lives, every command must find the locked file
// still under its path, or a file renamed into its place would be edited (and
// not put back) in its stead. Whatever ends the steps early, a standard
// exception, an interruption or an early exit, puts the file back exactly as
// it was before the exception goes on, and removes the temporary files that
// its objcopy commands left beside the input. When the original bytes cannot be put
// back, the saved copy stays in the private directory and the error says
// where.
class InputEdit {
  public:
    InputEdit(CommandRunner& runner, const FlowContext& flow);
    ~InputEdit();
    InputEdit(const InputEdit&) = delete;
    InputEdit& operator=(const InputEdit&) = delete;

    // Runs the steps of the edit, which end with commit().
    void run(const std::function<void()>& steps);

    // Compares the file, as the rewrites left it, with the saved original and
    // throws the first difference that a program, a loader or a debugger would
    // see (RewriteCheck.h).
    void requireFaithfulRewrite() const;

    // Ends the edit as a success: checks once more that the path still names
    // the edited file, and puts back the mode bits and extended attributes
    // that the rewrites dropped, saying what it could not.
    void commit() const;

  private:
    void requireSameFile() const;
    void putBack(const char* failure, const std::string& errorOutput);
    void removeObjcopyLeftovers() const;

    CommandRunner& runner_;
    const FlowContext& flow_;
    const FileBackup backup_;
    // The names of objcopy's temporary files beside the input when the edit
    // began: those are not the edit's.
    const std::set<std::string> temporaryNamesBefore_;
};

}  // namespace qvsignelf
