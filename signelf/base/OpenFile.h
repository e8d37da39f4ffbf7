#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace qvsignelf {

// One descriptor of the file at the path, opened with the flags (and
// O_CLOEXEC), closed with the object. Throws "opening '<path>': <reason>".
class OpenFile {
  public:
    OpenFile(const std::string& path, int flags, mode_t mode = 0)
        : fd_(open(path.c_str(), flags | O_CLOEXEC, mode)) {
        if (fd_ < 0) {
            throw std::system_error(errno, std::generic_category(), "opening '" + path + "'");
        }
    }
    ~OpenFile() { close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const { return fd_; }

  private:
    int fd_;
};

}  // namespace qvsignelf
