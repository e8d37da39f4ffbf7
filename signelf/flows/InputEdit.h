#pragma once

#include <string>

#include "FlowFrame.h"
#include "InputReplacement.h"

namespace qvsignelf {

// The edit of the locked input. Opening the edit saves the input in the
// flow's private directory (the original); the tools then make and edit a
// private copy beside it, so that the input itself, and the directory it is
// in, stay as they were while the steps run: a run that ends or is killed
// before the commit leaves them so. The steps end with commit(), which
// replaces the input with the private copy in one step (InputReplacement.h).
//
// While the edit lives, every command must find the locked file still under
// its path: a file renamed into its place fails the run at once, and is never
// written.
class InputEdit {
  public:
    InputEdit(CommandRunner& runner, const FlowContext& flow, const InputReplacement& replacement);
    ~InputEdit();
    InputEdit(const InputEdit&) = delete;
    InputEdit& operator=(const InputEdit&) = delete;

    // The saved original, which the first step reads, and the private copy
    // that it writes and that the later steps edit in place.
    const std::string& originalPath() const { return originalPath_; }
    const std::string& copyPath() const { return copyPath_; }

    // Compares the private copy, as the first rewrite left it, with the
    // original and throws the first difference that a program, a loader or a
    // debugger would see (RewriteCheck.h).
    void requireFaithfulRewrite() const;

    // Ends the edit as a success: checks once more that the path still names
    // the locked file, then replaces the input with the private copy.
    void commit() const;

  private:
    void requireSameFile() const;

    CommandRunner& runner_;
    const FlowContext& flow_;
    const InputReplacement& replacement_;
    const std::string originalPath_;
    const std::string copyPath_;
};

}  // namespace qvsignelf
