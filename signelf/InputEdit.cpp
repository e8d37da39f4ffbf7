#include "InputEdit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Console.h"
#include "FileNames.h"
#include "RewriteCheck.h"

namespace qvsignelf {
namespace {

// Says what of the input's metadata could not be kept or put back.
void reportLostMetadata(const std::string& inputPath, const std::vector<std::string>& losses) {
    for (const std::string& loss : losses) {
        writeErrIfPossible("qvsignelf: '" + inputPath + "' lost " + loss + "\n");
    }
}

// objcopy rewrites a file through a temporary file of its own beside it,
// named "st" and six letters or digits (mkstemp's), and leaves it there when
// it is killed.
bool isObjcopyTemporaryName(const std::string& name) {
    return name.size() == 8 && name.compare(0, 2, "st") == 0 &&
           std::all_of(name.begin() + 2, name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::filesystem::path directoryOf(const std::string& path) {
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    return parent.empty() ? "." : parent;
}

std::set<std::string> objcopyTemporaryNames(const std::filesystem::path& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(directory, error), end; !error && entry != end;
         entry.increment(error)) {
        std::string name = entry->path().filename().string();
        if (isObjcopyTemporaryName(name)) names.insert(std::move(name));
    }
    return names;
}

// True when a process holds the file open, as a running objcopy holds its
// temporary file.
bool openAnywhere(const struct stat& file) {
    std::error_code error;
    for (std::filesystem::directory_iterator process("/proc", error), end; !error && process != end;
         process.increment(error)) {
        std::error_code fdError;
        for (std::filesystem::directory_iterator fd(process->path() / "fd", fdError), fdEnd;
             !fdError && fd != fdEnd; fd.increment(fdError)) {
            struct stat target {};
            if (stat(fd->path().c_str(), &target) == 0 && sameFile(target, file)) {
                return true;
            }
        }
    }
    return false;
}

// A file that the edit's own objcopy left: new since the edit began, the
// user's own, with no other name, and open nowhere, since the commands of the
// edit have ended; another user's or a running objcopy's file stays.
bool leftByTheEdit(const std::filesystem::path& file) {
    struct stat status {};
    return lstat(file.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           status.st_uid == geteuid() && status.st_nlink == 1 && !openAnywhere(status);
}

}  // namespace

InputEdit::InputEdit(CommandRunner& runner, const FlowContext& flow)
    : runner_(runner),
      flow_(flow),
      backup_(flow.lock.fd(), flow.lock.path(),
              flow.privateDirectory.path() + "/" + kInputCopyName),
      temporaryNamesBefore_(objcopyTemporaryNames(directoryOf(flow.lock.path()))) {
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
        putBack(failure.what(), errorOutputOf(failure));
        throw;
    } catch (...) {
        putBack("the run ended early", "");
        throw;
    }
}

void InputEdit::requireFaithfulRewrite() const {
    if (!backup_.saved()) return;
    refuseUnfaithfulRewrite(backup_.copyPath(), flow_.lock.path());
    // What was compared must be the locked file.
    requireSameFile();
}

void InputEdit::commit() const {
    // The last command may have met a replaced file too.
    requireSameFile();
    reportLostMetadata(flow_.lock.path(), backup_.keepMetadata());
}

void InputEdit::removeObjcopyLeftovers() const {
    const std::filesystem::path directory = directoryOf(flow_.lock.path());
    for (const std::string& name : objcopyTemporaryNames(directory)) {
        if (temporaryNamesBefore_.count(name) == 0 && leftByTheEdit(directory / name)) {
            std::error_code ignored;
            std::filesystem::remove(directory / name, ignored);
        }
    }
}

// If the bytes cannot be put back, the private copy is the only whole
// original: it stays, and the message says where.
void InputEdit::putBack(const char* failure, const std::string& errorOutput) {
    removeObjcopyLeftovers();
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
