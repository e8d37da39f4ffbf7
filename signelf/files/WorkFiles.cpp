/*
 * Names a flow's work files after the input, deletes them through the command runner, and asks the
 * system about free space and file sizes. The constructor cuts the base name once, so path() only
 * joins strings, and removeAll() builds its list with that same path().
 */
#include "WorkFiles.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "CommandRunner.h"
#include "Console.h"
#include "EarlyExit.h"
#include "FileNames.h"

namespace qvsignelf {

namespace {

std::size_t longestSuffix() {
    std::size_t longest = 0;
    for (const char* fileSuffix : suffix::kAll) longest = std::max(longest, strlen(fileSuffix));
    return longest;
}

// The input's base name, cut so that with "_" and any suffix it is one
// name that the file system takes.
std::string workFileBase(const std::string& inputPath) {
    // The longest suffix is ".crt_cachain" with 12 bytes, so 13 bytes are kept back, one of them
    // for the "_".
    return cutName(baseName(inputPath), kLongestName - 1 - longestSuffix());
}

}  // namespace

WorkFiles::WorkFiles(std::string directory, const std::string& inputPath)
    : directory_(std::move(directory)), base_(workFileBase(inputPath)) {}

std::string WorkFiles::path(const char* fileSuffix) const {
    return directory_ + "/" + base_ + "_" + fileSuffix;
}

void WorkFiles::removeAll(CommandRunner& runner) const {
    std::string commandLine = "rm -f";
    for (const char* fileSuffix : suffix::kAll) commandLine += " " + shellQuote(path(fileSuffix));
    runner.run(commandLine);
}

bool hasRoomFor(const std::string& directory, std::uint64_t bytes) {
    struct statvfs space {};
    // A failed query counts as room, so that runFlow's report does not blame a full disk without
    // evidence.
    if (statvfs(directory.c_str(), &space) != 0) return true;
    // The blocks kept for the superuser are the superuser's to use.
    const auto blocks = geteuid() == 0 ? space.f_bfree : space.f_bavail;
    // Widened first, since the product may not fit a narrower block count: 3 blocks of 4096 bytes
    // give 12288.
    return static_cast<std::uint64_t>(blocks) * space.f_frsize >= bytes;
}

std::optional<off_t> fileSize(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return std::nullopt;
    return status.st_size;
}

bool isEmptyFile(const std::string& path) {
    const std::optional<off_t> size = fileSize(path);
    if (!size) {
        throw EarlyExit{kFailureStatus, "qvsign error - Unable to determine file size for " + path};
    }
    return *size == 0;
}

}  // namespace qvsignelf
