#include "FileBackup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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

// Opens the file for rewriting; a file that was read-only is made writable by
// its owner first, and gets its own mode back afterwards.
int openForRewrite(const std::string& path, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0 && errno == EACCES && chmod(path.c_str(), mode | S_IWUSR) == 0) {
        fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    }
    return fd;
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

FileBackup::~FileBackup() {
    if (saved_) unlink(copyPath_.c_str());
}

void FileBackup::restore() const {
    if (!saved_) return;
    const File copy = openFile(copyPath_, O_RDONLY);
    const File target(path_, openForRewrite(path_, mode_));
    copyContents(copy, target);
    if (fchmod(target.fd(), mode_) != 0) throwSystemError("restoring the mode of", path_);
}

}  // namespace qvsignelf
