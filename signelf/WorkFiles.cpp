/*
 * Names the work files of a run, creates and clears the directory that can hold them, and answers
 * size questions about them. Work file names are computed on demand from a directory, the input's
 * base name and a suffix, so steps that share a suffix meet at the same file.
 */
#include "WorkFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "CommandRunner.h"
#include "Console.h"
#include "EarlyExit.h"

namespace qvsignelf {

std::string baseName(const std::string& path) {
    // A path ending in a separator, such as "out/", yields an empty name.
    const auto separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

WorkFiles::WorkFiles(std::string directory, std::string inputPath)
    : directory_(std::move(directory)), inputPath_(std::move(inputPath)) {}

std::string WorkFiles::path(const char* fileSuffix) const {
    // With directory "/tmp/x" and input "/opt/app", the result is "/tmp/x/app_" plus the suffix.
    return directory_ + "/" + baseName(inputPath_) + "_" + fileSuffix;
}

void WorkFiles::removeAll(CommandRunner& runner) const {
    // With -f, files that a step never created are no error.
    std::string commandLine = "rm -f";
    for (const char* fileSuffix : suffix::kAll) commandLine += " " + shellQuote(path(fileSuffix));
    runner.run(commandLine);
}

PrivateDirectory::PrivateDirectory(const std::string& tempDir) {
    std::string pattern = tempDir + "/qvsignelf-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated buffer.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a private directory in '" + tempDir +
                                 "': " + strerror(errno));
    }
    path_ = buffer.data();
}

PrivateDirectory::~PrivateDirectory() {
    std::error_code ignored;
    if (kept_.empty()) {
        std::filesystem::remove_all(path_, ignored);
        return;
    }
    // Stepped with an error code: a destructor must not throw.
    std::error_code listing;
    for (std::filesystem::directory_iterator entry(path_, listing), end; !listing && entry != end;
         entry.increment(listing)) {
        // The comparison is by spelling: kept_ must name a direct entry beginning with path_, or
        // it is deleted too.
        if (entry->path() != kept_) std::filesystem::remove_all(entry->path(), ignored);
    }
}

std::optional<off_t> fileSize(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links, so a link reports its target's size.
    if (stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
    return status.st_size;
}

bool isEmptyFile(const std::string& path) {
    const std::optional<off_t> size = fileSize(path);
    // An unreadable size ends the run rather than counting as empty.
    if (!size) {
        writeErrIfPossible("qvsign error - Unable to determine file size for " + path + '\n');
        throw EarlyExit{kFailureStatus};
    }
    return *size == 0;
}

}  // namespace qvsignelf
