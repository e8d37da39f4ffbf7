#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace qvsignelf {

// The part of the path after its last "/" or "\", whichever comes later.
inline std::string baseName(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

// The longest name that a Linux file system takes for one directory entry.
inline constexpr std::size_t kLongestName = 255;

// The name cut to at most `room` bytes, so that it fits beside other parts of
// a directory entry; a cut never splits a UTF-8 character.
inline std::string cutName(const std::string& name, std::size_t room) {
    if (name.size() <= room) return name;
    const auto isContinuation = [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) == 0x80;
    };
    while (room > 0 && isContinuation(name[room])) --room;
    return name.substr(0, room);
}

// True when the two statuses are those of one file: the same inode on the
// same device.
inline bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace qvsignelf
