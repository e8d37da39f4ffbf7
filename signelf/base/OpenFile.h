#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

namespace qvsignelf {

// One open descriptor, of a file or a pipe, closed with the object; moving
// hands it on.
class OpenFile {
  public:
    // Opens the file at the path with the flags (and O_CLOEXEC). Throws
    // "opening '<path>': <reason>".
    OpenFile(const std::string& path, int flags, mode_t mode = 0) : OpenFile(path, flags, mode, 0) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "opening '" + path + "'");
        }
    }
    // The same where a file that cannot be opened is no error: the object
    // holds no descriptor, and errno says why.
    static OpenFile ifPossible(const std::string& path, int flags, mode_t mode = 0) {
        return OpenFile(path, flags, mode, 0);
    }
    // Holds no descriptor.
    OpenFile() = default;
    // Takes over a descriptor already open, such as a pipe's end.
    static OpenFile adopt(int fd) {
        OpenFile file;
        file.fd_ = fd;
        return file;
    }

    ~OpenFile() { closeHeld(); }
    OpenFile(OpenFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
        if (this != &other) {
            closeHeld();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }

  private:
    OpenFile(const std::string& path, int flags, mode_t mode, int /*not throwing*/)
        : fd_(open(path.c_str(), flags | O_CLOEXEC, mode)) {}

    // Closes the descriptor held, keeping errno as it was.
    void closeHeld() const {
        if (fd_ < 0) return;
        const int error = errno;
        close(fd_);
        errno = error;
    }

    int fd_ = -1;
};

}  // namespace qvsignelf
