#include "InputEdit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "Console.h"
#include "MappedInput.h"
#include "OpenFile.h"
#include "RewriteCheck.h"

namespace qvsignelf {
namespace {

// Says what of the input's metadata could not be kept or put back.
void reportLostMetadata(const std::string& inputPath, const std::vector<std::string>& losses) {
    for (const std::string& loss : losses) {
        writeErrIfPossible("qvsignelf: '" + inputPath + "' lost " + loss + "\n");
    }
}

// The commit writes through the locked descriptor, which must be open for
// writing, and only a regular file has bytes to sign.
const InputLock& requireWritableFile(const InputLock& lock) {
    struct stat status {};
    if (fstat(lock.fd(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading '" + lock.path() + "'");
    }
    if (!S_ISREG(status.st_mode)) {
        throw std::runtime_error("'" + lock.path() + "' is not a regular file");
    }
    if (!lock.writable()) {
        throw std::system_error(lock.writeError(), std::generic_category(),
                                "cannot open '" + lock.path() + "' for writing");
    }
    return lock;
}

}  // namespace

InputEdit::InputEdit(CommandRunner& runner, const FlowContext& flow)
    : runner_(runner),
      flow_(flow),
      backup_(requireWritableFile(flow.lock).fd(), flow.lock.path(),
              flow.privateDirectory.path() + "/" + kInputCopyName),
      copyPath_(flow.privateDirectory.path() + "/" + kSignedCopyName) {
    runner_.setPrecondition([this] { requireSameFile(); });
}

InputEdit::~InputEdit() { runner_.setPrecondition(nullptr); }

void InputEdit::requireSameFile() const {
    if (!flow_.lock.stillNamedByPath()) {
        throw std::runtime_error("'" + flow_.lock.path() + "' was replaced while it was signed");
    }
}

void InputEdit::run(const std::function<void()>& steps) {
    try {
        steps();
    } catch (const std::exception& failure) {
        if (committing_) putBack(failure.what(), errorOutputOf(failure));
        throw;
    } catch (...) {
        if (committing_) putBack("the run ended early", "");
        throw;
    }
}

void InputEdit::requireFaithfulRewrite() const {
    refuseUnfaithfulRewrite(originalPath(), copyPath_);
}

void InputEdit::commit() {
    // The last command may have met a replaced file too, and a program may
    // have mapped the file since the run began.
    requireSameFile();
    refuseMappedInput(flow_.lock.fd(), flow_.lock.path());
    backup_.makeDurable();
    committing_ = true;
    reportLostMetadata(flow_.lock.path(), backup_.replaceWith(copyPath_));
}

// If the bytes cannot be put back, the private copy is the only whole
// original: it stays, and the message says where.
void InputEdit::putBack(const char* failure, const std::string& errorOutput) {
    try {
        reportLostMetadata(flow_.lock.path(), backup_.restore());
    } catch (const std::exception& restoreError) {
        flow_.privateDirectory.keep(backup_.copyPath());
        throw CommandError(std::string(failure) + " (restoring the input failed: " +
                               restoreError.what() + "; its original bytes are kept in '" +
                               std::filesystem::absolute(backup_.copyPath()).string() + "')",
                           errorOutput);
    }
}

}  // namespace qvsignelf
