#pragma once

#include <sys/stat.h>

#include <string>

namespace qvsignelf {

// The part of the path after its last "/" or "\", whichever comes later.
inline std::string baseName(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// True when the two statuses are those of one file: the same inode on the
// same device.
inline bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace qvsignelf
