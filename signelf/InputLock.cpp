#include "InputLock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "Interrupts.h"

namespace qvsignelf {
namespace {

// How often a waiting run tries the lock again.
constexpr int kRetryMs = 100;

// Waits until the lock is granted, watching for interruptions meanwhile.
void waitForLock(int fd, int operation, const std::string& path) {
    while (flock(fd, operation | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK && errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "locking '" + path + "'");
        }
        pollfd wake{interruptWakeFd(), POLLIN, 0};
        poll(&wake, 1, kRetryMs);
        throwIfInterrupted();
    }
}

// True when the descriptor still refers to the file that the path names now.
bool stillNamedBy(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

InputLock::InputLock(const std::string& path, Mode mode) {
    const int operation = mode == Mode::exclusive ? LOCK_EX : LOCK_SH;
    for (;;) {
        // Not blocking on open: a FIFO without a writer must not hold the run.
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return;
        try {
            waitForLock(fd_, operation, path);
        } catch (...) {
            close(fd_);
            throw;
        }
        // The file may have been replaced while this run waited: lock the one
        // that is there now.
        if (stillNamedBy(fd_, path)) return;
        close(fd_);
    }
}

InputLock::~InputLock() {
    if (fd_ >= 0) close(fd_);
}

}  // namespace qvsignelf
