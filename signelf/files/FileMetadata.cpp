/*
 * Takes a snapshot of an open file's status and extended attributes, and later applies it to
 * another descriptor or compares it with a newer status. The constructor reads everything at once
 * and keeps no descriptor. carryTo() sets the owner, then the attributes, then the mode, an order
 * that matters because a change of owner can clear the setuid and setgid bits as well as a
 * capability. The first property that cannot be carried over ends the work with an exception.
 */
#include "FileMetadata.h"

#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "CapabilityText.h"

namespace qvsignelf {
namespace {

const char* const kCapabilityAttribute = "security.capability";

// The names of the file's extended attributes, NUL-separated; empty on a file
// system that has none. Throws errno's error otherwise.
std::string attributeNames(int fd) {
    for (;;) {
        const ssize_t size = flistxattr(fd, nullptr, 0);
        if (size < 0 && (errno == ENOTSUP || errno == ENOSYS)) return {};
        if (size < 0) throw std::system_error(errno, std::generic_category());
        std::string names(static_cast<size_t>(size), '\0');
        const ssize_t read = flistxattr(fd, names.data(), names.size());
        if (read >= 0) return names.substr(0, static_cast<size_t>(read));
        // The list grew between the two calls.
        if (errno != ERANGE) throw std::system_error(errno, std::generic_category());
    }
}

// Asks for the size, then reads, and starts again if the value grew in between. An attribute
// removed after it was listed makes this throw, with the attribute's name in the message.
std::string attributeValue(int fd, const std::string& name) {
    for (;;) {
        const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) throw std::system_error(errno, std::generic_category(), name);
        std::string value(static_cast<size_t>(size), '\0');
        const ssize_t read = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (read >= 0) return value.substr(0, static_cast<size_t>(read));
        if (errno != ERANGE) throw std::system_error(errno, std::generic_category(), name);
    }
}

std::vector<std::string> splitNames(const std::string& names) {
    std::vector<std::string> split;
    // "user.a" and "user.b" with their NULs take 14 bytes, so the starts are 0 and 7, and 14 ends
    // the loop. The last name needs its NUL too: without it find() gives npos, and npos + 1 is 0,
    // the first name again.
    for (size_t start = 0; start < names.size(); start = names.find('\0', start) + 1) {
        split.emplace_back(names.c_str() + start);
    }
    return split;
}

std::vector<std::pair<std::string, std::string>> readAttributes(int fd) {
    std::vector<std::pair<std::string, std::string>> attributes;
    for (const std::string& name : splitNames(attributeNames(fd))) {
        attributes.emplace_back(name, attributeValue(fd, name));
    }
    return attributes;
}

std::string describeAttribute(const std::string& name, const std::string& value) {
    if (name == kCapabilityAttribute) return "capability " + describeCapability(value);
    return "extended attribute " + name;
}

std::string octal(mode_t mode) {
    char text[8];
    // Four digits keep the special bits visible: 0644 prints as "0644", setuid with 0755 as
    // "4755".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

FileMetadata::FileMetadata(int fd, const std::string& path) : path_(path) {
    if (fstat(fd, &status_) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading '" + path + "'");
    }
    try {
        // One attribute that cannot be read fails the whole snapshot, so a partial list is never
        // carried over as if it were complete.
        attributes_ = readAttributes(fd);
    } catch (const std::system_error& error) {
        throw std::system_error(error.code(), "reading the extended attributes of '" + path + "'");
    }
}

// Takes the error number as a parameter because one caller reports a failure for which no system
// call set errno.
void FileMetadata::cannotKeep(const std::string& what, int error) const {
    throw std::runtime_error("'" + path_ + "' cannot keep its " + what + " (" +
                             std::strerror(error) + ")");
}

// The new file has this process's owner and group, or its directory's group.
void FileMetadata::carryOwner(int fd) const {
    struct stat now {};
    if (fstat(fd, &now) != 0) cannotKeep("owner", errno);
    // Ownership that already matches needs no fchown(), and so no right to change it.
    if (now.st_uid == status_.st_uid && now.st_gid == status_.st_gid) return;
    if (fchown(fd, status_.st_uid, status_.st_gid) == 0) return;
    // Saved before the strings are built, since later calls may change errno.
    const int error = errno;
    // When both owner and group differ, only the owner is named.
    if (now.st_uid != status_.st_uid) cannotKeep("owner " + std::to_string(status_.st_uid), error);
    cannotKeep("group " + std::to_string(status_.st_gid), error);
}

// After the owner: a change of owner drops a capability.
void FileMetadata::carryAttributes(int fd) const {
    for (const auto& [name, value] : attributes_) {
        if (fsetxattr(fd, name.c_str(), value.data(), value.size(), 0) != 0) {
            cannotKeep(describeAttribute(name, value), errno);
        }
    }
    // A new file can start with attributes of its own, such as an access list inherited from its
    // directory. Those the original did not have are removed, so that the two sets of names match.
    std::vector<std::string> extra;
    try {
        extra = splitNames(attributeNames(fd));
    } catch (const std::system_error& error) {
        cannotKeep("extended attributes", error.code().value());
    }
    for (const std::string& name : extra) {
        bool carried = false;
        for (const auto& attribute : attributes_) carried = carried || attribute.first == name;
        // ENODATA means that the attribute is already gone, which is the wanted result.
        if (!carried && fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
            cannotKeep("lack of the extended attribute " + name, errno);
        }
    }
}

// Last, and checked: the kernel drops a setgid bit without a word for a user
// who is not a member of the group.
void FileMetadata::carryMode(int fd) const {
    // The mask drops the file type: 0100755 becomes 0755.
    const mode_t mode = status_.st_mode & 07777;
    struct stat now {};
    if (fchmod(fd, mode) != 0) cannotKeep("mode " + octal(mode), errno);
    if (fstat(fd, &now) != 0) cannotKeep("mode " + octal(mode), errno);
    // fchmod() reported success here, so errno holds no reason and EPERM is given instead.
    if ((now.st_mode & 07777) != mode) cannotKeep("mode " + octal(mode), EPERM);
}

void FileMetadata::carryTo(int fd) const {
    carryOwner(fd);
    carryAttributes(fd);
    carryMode(fd);
}

// Returns an empty string when no difference is found. The access time is not compared, so merely
// reading the file does not count as a change.
std::string FileMetadata::changeIn(const struct stat& now) const {
    std::string changes;
    auto add = [&](bool changed, const char* what) {
        if (changed) changes += (changes.empty() ? "" : ", ") + std::string(what);
    };
    add(now.st_size != status_.st_size, "its size");
    add(!sameTime(now.st_mtim, status_.st_mtim), "its contents");
    add((now.st_mode & 07777) != (status_.st_mode & 07777), "its mode");
    add(now.st_uid != status_.st_uid || now.st_gid != status_.st_gid, "its owner");
    // The other changes move the change time as well, so it says something new only when none of
    // them was found. A file that grew gives "its size, its contents", while an added hard link
    // gives only this text.
    add(changes.empty() && !sameTime(now.st_ctim, status_.st_ctim),
        "its extended attributes or links");
    return changes;
}

}  // namespace qvsignelf
