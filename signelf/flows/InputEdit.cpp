/*
 * Ties a signing run to the input it locked. Opening saves the original and then hands the runner
 * a check of the path; commit() makes that check itself before it replaces the input.
 */
#include "InputEdit.h"

#include <stdexcept>
#include <string>

#include "RewriteCheck.h"

namespace qvsignelf {

InputEdit::InputEdit(CommandRunner& runner, const FlowContext& flow,
                     const InputReplacement& replacement)
    : runner_(runner),
      flow_(flow),
      replacement_(replacement),
      originalPath_(flow.privateDirectory.path() + "/" + kInputCopyName),
      copyPath_(flow.privateDirectory.path() + "/" + kSignedCopyName) {
    replacement_.saveOriginal(originalPath_);
    runner_.setPrecondition([this] { requireSameFile(); });
}

// The check captures this object, so it must leave the runner, which outlives the edit and still
// runs the clean-up command.
InputEdit::~InputEdit() { runner_.setPrecondition(nullptr); }

void InputEdit::requireSameFile() const {
    if (!flow_.lock.stillNamedByPath()) {
        throw std::runtime_error("'" + flow_.lock.path() + "' was replaced while it was signed");
    }
}

void InputEdit::requireFaithfulRewrite() const {
    refuseUnfaithfulRewrite(originalPath_, copyPath_);
}

// The last command may have met a replaced file too.
void InputEdit::commit() const {
    requireSameFile();
    replacement_.commit(flow_.privateDirectory, kSignedCopyName);
}

}  // namespace qvsignelf
