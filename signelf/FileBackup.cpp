#include "FileBackup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace qvsignelf {
namespace {

[[noreturn]] void throwSystemError(const std::string& what, const std::string& path) {
    throw std::system_error(errno, std::generic_category(), what + " '" + path + "'");
}

// Owns one open descriptor.
class File {
  public:
    File(const std::string& path, int fd) : path_(path), fd_(fd) {
        if (fd_ < 0) throwSystemError("opening", path);
    }
    ~File() { close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
    int fd_;
};

File openFile(const std::string& path, int flags, mode_t mode = 0) {
    return File(path, open(path.c_str(), flags | O_CLOEXEC, mode));
}

void writeAll(const File& to, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t written = write(to.fd(), data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) throwSystemError("writing", to.path());
        data += written;
        size -= static_cast<size_t>(written);
    }
}

// Streams the bytes through a fixed buffer, so memory stays flat whatever
// the file's size.
void copyThroughBuffer(const File& from, const File& to) {
    char buffer[1 << 16];
    for (;;) {
        const ssize_t count = read(from.fd(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) throwSystemError("reading", from.path());
        if (count == 0) return;
        writeAll(to, buffer, static_cast<size_t>(count));
    }
}

// Lets the kernel copy the bytes, without passing them through this process;
// false when it cannot for these two files, before anything was written.
bool copyInKernel(const File& from, const File& to) {
    for (bool first = true;; first = false) {
        const ssize_t count =
            copy_file_range(from.fd(), nullptr, to.fd(), nullptr, size_t{1} << 30, 0);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && first &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            return false;
        }
        if (count < 0) throwSystemError("copying", from.path());
        if (count == 0) return true;
    }
}

// Both files are read from and written at their current offsets, which are
// at the start.
void copyContents(const File& from, const File& to) {
    if (!copyInKernel(from, to)) copyThroughBuffer(from, to);
}

// True when both files hold the same bytes; false also when the file
// cannot be read.
bool sameContents(const std::string& path, const File& copy) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    const File file(path, fd);
    struct stat fileStatus {};
    struct stat copyStatus {};
    if (fstat(file.fd(), &fileStatus) != 0 || fstat(copy.fd(), &copyStatus) != 0 ||
        fileStatus.st_size != copyStatus.st_size) {
        return false;
    }
    std::vector<char> fileBuffer(1 << 16);
    std::vector<char> copyBuffer(1 << 16);
    for (off_t offset = 0; offset < copyStatus.st_size;) {
        const ssize_t count = pread(copy.fd(), copyBuffer.data(), copyBuffer.size(), offset);
        if (count <= 0 ||
            pread(file.fd(), fileBuffer.data(), static_cast<size_t>(count), offset) != count ||
            std::memcmp(fileBuffer.data(), copyBuffer.data(), static_cast<size_t>(count)) != 0) {
            return false;
        }
        offset += count;
    }
    return true;
}

mode_t currentMode(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : mode_t{0};
}

// Opens the file for writing over its bytes; a file that was read-only is
// made writable by its owner first, and gets its own mode back afterwards.
int openForRewrite(const std::string& path, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && chmod(path.c_str(), mode | S_IWUSR) == 0) {
        fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    }
    return fd;
}

void writeBack(const File& copy, const std::string& path, mode_t mode) {
    const File target(path, openForRewrite(path, mode));
    copyContents(copy, target);
    struct stat status {};
    if (fstat(copy.fd(), &status) != 0 || ftruncate(target.fd(), status.st_size) != 0 ||
        fsync(target.fd()) != 0) {
        throwSystemError("writing", path);
    }
}

}  // namespace

FileBackup::FileBackup(const std::string& path, const std::string& copyPath)
    : path_(path), copyPath_(copyPath) {
    // What cannot be read as a regular file, the editing tools cannot change
    // either: they fail on it first, with their own message. Opened without
    // blocking, so that a FIFO with no writer is rejected rather than waited on.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    const File original(path, fd);
    struct stat status {};
    if (fstat(original.fd(), &status) != 0 || !S_ISREG(status.st_mode)) return;
    mode_ = status.st_mode & 07777;
    const File copy = openFile(copyPath, O_WRONLY | O_CREAT | O_EXCL, S_IRUSR | S_IWUSR);
    saved_ = true;
    copyContents(original, copy);
}

void FileBackup::restore() const {
    if (!saved_) return;
    const File copy = openFile(copyPath_, O_RDONLY);
    if (!sameContents(path_, copy)) writeBack(copy, path_, mode_);
    // Only a mode that differs is set: the owner alone may set one.
    if (currentMode(path_) != mode_ && chmod(path_.c_str(), mode_) != 0) {
        throwSystemError("restoring the mode of", path_);
    }
}

}  // namespace qvsignelf
