#include "InputLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "Console.h"
#include "FileNames.h"
#include "Waiter.h"

namespace qvsignelf {
namespace {

// How often a waiting run tries the lock again.
constexpr auto kRetry = std::chrono::milliseconds(100);

// The byte whose shared lock is the flag of a waiting signing. Advisory locks
// do not stop reads or writes.
constexpr off_t kFlagByte = 0;

enum class Attempt { granted, busy, unsupported, needsWriting };

Attempt tryFlock(int fd, int operation, const std::string& path) {
    if (flock(fd, operation | LOCK_NB) == 0) return Attempt::granted;
    if (errno == EWOULDBLOCK || errno == EINTR) return Attempt::busy;
    if (errno == EBADF) return Attempt::needsWriting;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
        return Attempt::unsupported;
    }
    throw std::system_error(errno, std::generic_category(), "locking '" + path + "'");
}

struct flock flagLock(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = kFlagByte;
    lock.l_len = 1;
    return lock;
}

// True when another run's flag says that a signing waits for the file.
bool signingWaits(int fd) {
    struct flock probe = flagLock(F_WRLCK);
    return fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

void setFlag(int fd, short type) {
    struct flock lock = flagLock(type);
    fcntl(fd, F_OFD_SETLK, &lock);
}

Attempt lockShared(int fd, Waiter& waiter, const std::string& path) {
    for (;;) {
        const Attempt attempt = signingWaits(fd) ? Attempt::busy : tryFlock(fd, LOCK_SH, path);
        if (attempt != Attempt::busy) return attempt;
        waiter.pause();
    }
}

// The flag stays raised while the signing waits, and goes once it has the
// lock. Where flock() is emulated by byte locks, a flag would keep other
// signings from the lock: there the signing waits without one.
Attempt lockExclusive(int fd, Waiter& waiter, const std::string& path, bool withFlag) {
    bool flagged = false;
    for (;;) {
        const Attempt attempt = tryFlock(fd, LOCK_EX, path);
        if (attempt != Attempt::busy) {
            const int error = errno;
            if (flagged) setFlag(fd, F_UNLCK);
            errno = error;
            return attempt;
        }
        if (withFlag && !flagged) setFlag(fd, F_RDLCK);
        flagged = withFlag;
        waiter.pause();
    }
}

// True when the descriptor still refers to the file that the path names now.
bool stillNamedBy(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && sameFile(opened, named);
}

// The same file open for writing, for a file system that takes an exclusive
// lock only so; errno says why not.
OpenFile reopenForWriting(int fd, const std::string& path) {
    OpenFile writable = OpenFile::ifPossible(path, O_RDWR | O_NONBLOCK);
    struct stat opened {};
    struct stat reopened {};
    if (writable.isOpen() && (fstat(fd, &opened) != 0 || fstat(writable.fd(), &reopened) != 0 ||
                              !sameFile(opened, reopened))) {
        errno = ESTALE;
        return {};
    }
    return writable;
}

void sayUnlocked(const std::string& path, int error) {
    writeErrIfPossible("qvsignelf: cannot lock '" + path + "' (" + std::strerror(error) +
                       "): other runs on it are not kept out\n");
}

}  // namespace

InputLock::InputLock(const std::string& path, Mode mode) : path_(path) {
    Waiter waiter(
        [&] { return "qvsignelf: waiting for another run on '" + path + "' to finish\n"; }, kRetry);
    for (;;) {
        // Not blocking on open: a FIFO without a writer must not hold the run.
        file_ = OpenFile::ifPossible(path, O_RDONLY | O_NONBLOCK);
        if (!file_.isOpen()) {
            throw std::system_error(errno, std::generic_category(), "cannot open '" + path + "'");
        }
        Attempt attempt = mode == Mode::exclusive ? lockExclusive(file_.fd(), waiter, path, true)
                                                  : lockShared(file_.fd(), waiter, path);
        if (attempt == Attempt::needsWriting) {
            OpenFile writable = reopenForWriting(file_.fd(), path);
            if (!writable.isOpen()) {
                sayUnlocked(path, errno);
                return;
            }
            file_ = std::move(writable);
            attempt = lockExclusive(file_.fd(), waiter, path, false);
        }
        if (attempt != Attempt::granted) {
            sayUnlocked(path, errno);
            return;
        }
        // The file may have been replaced while this run waited: lock the one
        // that is there now.
        if (stillNamedBy(file_.fd(), path)) return;
        file_ = OpenFile();
    }
}

bool InputLock::stillNamedByPath() const { return stillNamedBy(file_.fd(), path_); }

bool lockNewFile(int fd) { return flock(fd, LOCK_EX | LOCK_NB) == 0; }

}  // namespace qvsignelf
