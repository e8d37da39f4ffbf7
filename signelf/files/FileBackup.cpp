#include "FileBackup.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "CapabilityText.h"
#include "OpenFile.h"

namespace qvsignelf {
namespace {

[[noreturn]] void throwSystemError(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

// Errors of a copy that come from the side that is written.
bool isWriteError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

// Lets the kernel copy the bytes, without passing them through this
// process. Returns 0, the error number of the call that failed, or -1 when
// it cannot copy between these two files, before anything was written.
int copyInKernel(int from, int to) {
    for (loff_t in = 0, out = 0;;) {
        const ssize_t count = copy_file_range(from, &in, to, &out, size_t{1} << 30, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && in == 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            return -1;
        }
        if (count < 0) return errno;
        if (count == 0) return 0;
    }
}

// Streams the bytes through a fixed buffer, so memory stays flat whatever
// the file's size. Returns 0 or the error number of the call that failed.
int copyThroughBuffer(int from, int to) {
    char buffer[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t count = pread(from, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) return 0;
        for (ssize_t done = 0; done < count;) {
            const ssize_t written =
                pwrite(to, buffer + done, static_cast<size_t>(count - done), offset + done);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) return errno;
            done += written;
        }
        offset += count;
    }
}

// Copies `from` to `to`, both from offset 0, whatever their descriptors'
// offsets. Returns 0, or the error number of the call that failed.
int copyFrom(int from, int to) {
    const int error = copyInKernel(from, to);
    return error < 0 ? copyThroughBuffer(from, to) : error;
}

// Makes the directory entry durable. A file system that cannot sync a
// directory (EINVAL) keeps its entries by other means.
void syncDirectory(const std::string& path) {
    const OpenFile directory(path, O_RDONLY | O_DIRECTORY);
    if (fsync(directory.fd()) != 0 && errno != EINVAL && errno != EROFS) {
        throwSystemError("syncing", path);
    }
}

// The file's extended attributes, by name.
std::vector<std::pair<std::string, std::string>> readAttributes(int fd) {
    std::vector<std::pair<std::string, std::string>> attributes;
    const ssize_t listSize = flistxattr(fd, nullptr, 0);
    if (listSize <= 0) return attributes;
    std::string names(static_cast<size_t>(listSize), '\0');
    names.resize(
        static_cast<size_t>(std::max<ssize_t>(flistxattr(fd, names.data(), names.size()), 0)));
    for (size_t start = 0; start < names.size(); start = names.find('\0', start) + 1) {
        const std::string name = names.c_str() + start;
        const ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) continue;
        std::string value(static_cast<size_t>(size), '\0');
        const ssize_t read = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (read < 0) continue;
        value.resize(static_cast<size_t>(read));
        attributes.emplace_back(name, value);
    }
    return attributes;
}

std::string attributeValue(int fd, const std::string& name) {
    std::string value(256, '\0');
    for (;;) {
        const ssize_t size = fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (size >= 0) return value.substr(0, static_cast<size_t>(size));
        if (errno != ERANGE) return {};
        value.resize(value.size() * 4);
    }
}

const char* const kCapabilityAttribute = "security.capability";

std::string describeAttribute(const std::string& name, const std::string& value) {
    if (name == kCapabilityAttribute) return "its capability " + describeCapability(value);
    return "its extended attribute " + name;
}

std::string lost(const std::string& what) { return what + " (" + std::strerror(errno) + ")"; }

std::string octal(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

bool sameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Claims the blocks for `size` bytes without changing the file, so that a
// full disk or quota fails the write before its first byte. A file system
// that cannot claim them so is written all the same.
void claimRoom(int fd, off_t size, const std::string& path) {
    if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return;
    if (errno == ENOSPC || errno == EDQUOT || errno == EFBIG) throwSystemError("writing", path);
}

}  // namespace

FileBackup::FileBackup(int fd, const std::string& path, const std::string& copyPath)
    : fd_(fd), path_(path), copyPath_(copyPath) {
    // What is not a regular file, signing refuses before it gets here.
    if (fstat(fd_, &status_) != 0 || !S_ISREG(status_.st_mode)) return;
    attributes_ = readAttributes(fd_);
    const OpenFile copy(copyPath, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    saved_ = true;
    errno = copyFrom(fd_, copy.fd());
    if (errno != 0 && isWriteError(errno)) {
        throwSystemError("writing the copy of '" + path + "' into",
                         std::filesystem::path(copyPath).parent_path());
    }
    if (errno != 0) throwSystemError("reading", path);
}

void FileBackup::makeDurable() const {
    if (!saved_) return;
    const OpenFile copy(copyPath_, O_RDONLY);
    if (fsync(copy.fd()) != 0) throwSystemError("syncing", copyPath_);
    const std::string directory = std::filesystem::path(copyPath_).parent_path();
    syncDirectory(directory);
    syncDirectory(std::filesystem::path(directory).parent_path());
}

// The file must still have a name: bytes written into a removed file reach
// nobody.
void FileBackup::writeContents(const std::string& sourcePath) const {
    struct stat now {};
    if (fstat(fd_, &now) != 0) throwSystemError("reading", path_);
    if (now.st_nlink == 0) {
        throw std::runtime_error("'" + path_ + "' was removed or replaced while it was edited");
    }
    const OpenFile source(sourcePath, O_RDONLY);
    struct stat result {};
    if (fstat(source.fd(), &result) != 0) throwSystemError("reading", sourcePath);
    claimRoom(fd_, result.st_size, path_);
    errno = copyFrom(source.fd(), fd_);
    if (errno != 0 || ftruncate(fd_, result.st_size) != 0) throwSystemError("writing", path_);
}

void FileBackup::syncFile() const {
    if (fsync(fd_) != 0) throwSystemError("syncing", path_);
}

// Sets only what differs, so that a file that was never changed needs no
// right to set anything.
std::vector<std::string> FileBackup::putMetadataBack(bool withTimes) const {
    std::vector<std::string> problems;
    struct stat now {};
    if (fstat(fd_, &now) != 0) return {lost("its metadata")};
    const mode_t mode = status_.st_mode & 07777;
    if ((now.st_mode & 07777) != mode && fchmod(fd_, mode) != 0) {
        problems.push_back(lost("its mode " + octal(mode)));
    }
    // After every write: a write drops the capability.
    for (const auto& [name, value] : attributes_) {
        if (attributeValue(fd_, name) != value &&
            fsetxattr(fd_, name.c_str(), value.data(), value.size(), 0) != 0) {
            problems.push_back(lost(describeAttribute(name, value)));
        }
    }
    const timespec times[2] = {status_.st_atim, status_.st_mtim};
    if (withTimes && !sameTime(now.st_mtim, status_.st_mtim) && futimens(fd_, times) != 0) {
        problems.push_back(lost("its modification time"));
    }
    return problems;
}

std::vector<std::string> FileBackup::replaceWith(const std::string& resultPath) const {
    writeContents(resultPath);
    std::vector<std::string> losses = putMetadataBack(false);
    syncFile();
    return losses;
}

std::vector<std::string> FileBackup::restore() const {
    if (!saved_) return {};
    writeContents(copyPath_);
    std::vector<std::string> losses = putMetadataBack(true);
    syncFile();
    return losses;
}

}  // namespace qvsignelf
