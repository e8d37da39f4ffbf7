#pragma once

#include <functional>
#include <string>

#include "FileBackup.h"
#include "FlowFrame.h"

namespace qvsignelf {

// The edit of the locked input, and the only code that changes it. Opening
// the edit saves the input in the flow's private directory (the original);
// the tools then make and edit a private copy beside it, so that the input
// itself, and the directory it is in, stay as they were while the steps run:
// a run killed then leaves them so. The steps end with commit(), which writes
// the result into the locked file in one step, through its descriptor.
//
// While the edit lives, every command must find the locked file still under
// its path: a file renamed into its place fails the run at once, and is never
// written. An end of the steps before the commit (a standard exception, an
// interruption or an early exit) leaves the input alone; one after the commit
// has begun puts the original back exactly as it was before the exception
// goes on. When the original bytes cannot be put back, the saved original
// stays in the private directory and the error says where.
class InputEdit {
  public:
    InputEdit(CommandRunner& runner, const FlowContext& flow);
    ~InputEdit();
    InputEdit(const InputEdit&) = delete;
    InputEdit& operator=(const InputEdit&) = delete;

    // The saved original, which the first step reads, and the private copy
    // that it writes and that the later steps edit in place.
    const std::string& originalPath() const { return backup_.copyPath(); }
    const std::string& copyPath() const { return copyPath_; }

    // Runs the steps of the edit, which end with commit().
    void run(const std::function<void()>& steps);

    // Compares the private copy, as the first rewrite left it, with the
    // original and throws the first difference that a program, a loader or a
    // debugger would see (RewriteCheck.h).
    void requireFaithfulRewrite() const;

    // Ends the edit as a success. Checks once more that the path still names
    // the locked file and that no process maps it; syncs the original to
    // disk, so that a commit cut short can be undone by hand; then writes the
    // private copy over the input's bytes through the locked descriptor, puts
    // back the mode bits and extended attributes that the write dropped,
    // saying what it could not, and syncs the input to disk.
    void commit();

  private:
    void requireSameFile() const;
    void putBack(const char* failure, const std::string& errorOutput);

    CommandRunner& runner_;
    const FlowContext& flow_;
    const FileBackup backup_;
    const std::string copyPath_;
    // Set once the commit may have written into the input.
    bool committing_ = false;
};

}  // namespace qvsignelf
