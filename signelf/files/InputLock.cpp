#include "InputLock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "Console.h"
#include "FileNames.h"
#include "Interrupts.h"

namespace qvsignelf {
namespace {

// How often a waiting run tries the lock again, and how long it waits before
// it says so: a user must not take a waiting run for a hung one.
constexpr int kRetryMs = 100;
constexpr auto kQuietWait = std::chrono::seconds(1);

// A program that has just ended keeps its file busy for writing a moment
// longer (tens of milliseconds for a static Go program): "Text file busy" is
// asked again for this long. A program that still runs is named by the
// mapped-file check.
constexpr auto kBusyTextWait = std::chrono::seconds(1);
constexpr auto kBusyTextRetry = std::chrono::milliseconds(10);

// The bytes whose locks make up the file's lock and its gate. Advisory locks
// do not stop reads or writes, so the tools edit these bytes as any others.
constexpr off_t kFileByte = 0;
constexpr off_t kGateByte = 1;

enum class Attempt { granted, busy, unsupported };

Attempt tryLock(int fd, off_t byte, short type, const std::string& path) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return Attempt::granted;
    if (errno == EAGAIN || errno == EACCES || errno == EINTR) return Attempt::busy;
    if (errno == ENOLCK || errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
        return Attempt::unsupported;
    }
    throw std::system_error(errno, std::generic_category(), "locking '" + path + "'");
}

void unlock(int fd, off_t byte) {
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    fcntl(fd, F_OFD_SETLK, &lock);
}

// Waits between attempts, watching for interruptions, and says once that the
// run waits for another one.
class Waiter {
  public:
    explicit Waiter(const std::string& path) : path_(path) {}

    Attempt lock(int fd, off_t byte, short type) {
        for (;;) {
            const Attempt attempt = tryLock(fd, byte, type, path_);
            if (attempt == Attempt::unsupported) unsupportedError_ = errno;
            if (attempt != Attempt::busy) return attempt;
            pause();
        }
    }

    // Why the file system refused the lock.
    int unsupportedError() const { return unsupportedError_; }

  private:
    void pause() {
        if (!said_ && std::chrono::steady_clock::now() - start_ >= kQuietWait) {
            writeErrIfPossible("qvsignelf: waiting for another run on '" + path_ + "' to finish\n");
            said_ = true;
        }
        waitForDescriptors(nullptr, 0, kRetryMs);
        throwIfInterrupted();
    }

    const std::string& path_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool said_ = false;
    int unsupportedError_ = 0;
};

// Passes the gate, takes the file's lock, and leaves the gate to the next
// run. False when the file system has no such locks.
bool lockFile(int fd, short type, Waiter& waiter) {
    if (waiter.lock(fd, kGateByte, type) == Attempt::unsupported) return false;
    const Attempt file = waiter.lock(fd, kFileByte, type);
    unlock(fd, kGateByte);
    return file == Attempt::granted;
}

// True when the descriptor still refers to the file that the path names now.
bool stillNamedBy(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return fstat(fd, &opened) == 0 && stat(path.c_str(), &named) == 0 && sameFile(opened, named);
}

OpenFile openForWriting(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + kBusyTextWait;
    for (;;) {
        OpenFile file = OpenFile::ifPossible(path, O_RDWR | O_NONBLOCK);
        if (file.isOpen() || errno != ETXTBSY || std::chrono::steady_clock::now() > deadline) {
            return file;
        }
        std::this_thread::sleep_for(kBusyTextRetry);
        errno = ETXTBSY;
    }
}

// An exclusive lock needs a descriptor open for writing on some file systems
// (NFS). Only a regular file is opened so: a FIFO opened for writing would
// hold up a tool that reads it. A file that cannot be written keeps the
// read-only descriptor, and errno says why.
OpenFile reopenForWriting(int fd, const std::string& path) {
    struct stat opened {};
    errno = 0;
    if (fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return {};
    OpenFile writable = openForWriting(path);
    if (!writable.isOpen()) return writable;
    struct stat reopened {};
    if (fstat(writable.fd(), &reopened) != 0 || !sameFile(opened, reopened)) {
        errno = ESTALE;
        return {};
    }
    return writable;
}

}  // namespace

InputLock::InputLock(const std::string& path, Mode mode) : path_(path) {
    Waiter waiter(path);
    for (;;) {
        // Not blocking on open: a FIFO without a writer must not hold the run.
        file_ = OpenFile::ifPossible(path, O_RDONLY | O_NONBLOCK);
        if (!file_.isOpen()) {
            throw std::system_error(errno, std::generic_category(), "cannot open '" + path + "'");
        }
        if (mode == Mode::exclusive) {
            OpenFile writable = reopenForWriting(file_.fd(), path);
            writable_ = writable.isOpen();
            writeError_ = writable_ ? 0 : errno;
            if (writable_) file_ = std::move(writable);
        }
        if (!lockFile(file_.fd(), writable_ ? F_WRLCK : F_RDLCK, waiter)) {
            writeErrIfPossible("qvsignelf: cannot lock '" + path + "' (" +
                               std::strerror(waiter.unsupportedError()) +
                               "): other runs on it are not kept out\n");
            return;
        }
        // The file may have been replaced while this run waited: lock the one
        // that is there now.
        if (stillNamedBy(file_.fd(), path)) return;
        file_ = OpenFile();
    }
}

bool InputLock::stillNamedByPath() const { return stillNamedBy(file_.fd(), path_); }

}  // namespace qvsignelf
