#include "InputEdit.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "Console.h"
#include "RewriteCheck.h"

namespace qvsignelf {
namespace {

// Says what of the input's metadata could not be kept or put back.
void reportLostMetadata(const std::string& inputPath, const std::vector<std::string>& losses) {
    for (const std::string& loss : losses) {
        writeErrIfPossible("qvsignelf: '" + inputPath + "' lost " + loss + "\n");
    }
}

}  // namespace

InputEdit::InputEdit(CommandRunner& runner, const FlowContext& flow)
    : runner_(runner),
      flow_(flow),
      backup_(flow.lock.fd(), flow.lock.path(), flow.privateDirectory.path() + "/input.orig") {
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
        putBack(failure.what());
        throw;
    } catch (...) {
        putBack("the run ended early");
        throw;
    }
}

void InputEdit::requireFaithfulRewrite() const {
    if (!backup_.saved()) return;
    const int original = open(backup_.copyPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (original < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "reading '" + backup_.copyPath() + "'");
    }
    try {
        refuseUnfaithfulRewrite(original, flow_.lock.fd(), flow_.lock.path());
    } catch (...) {
        close(original);
        throw;
    }
    close(original);
}

void InputEdit::commit() const {
    // The last command may have met a replaced file too.
    requireSameFile();
    reportLostMetadata(flow_.lock.path(), backup_.keepMetadata());
}

// If the bytes cannot be put back, the private copy is the only whole
// original: it stays, and the message says where.
void InputEdit::putBack(const char* failure) {
    try {
        reportLostMetadata(flow_.lock.path(), backup_.restore());
    } catch (const std::exception& restoreError) {
        flow_.privateDirectory.keep(backup_.copyPath());
        throw std::runtime_error(std::string(failure) + " (restoring the input failed: " +
                                 restoreError.what() + "; its original bytes are kept in '" +
                                 std::filesystem::absolute(backup_.copyPath()).string() + "')");
    }
}

}  // namespace qvsignelf
