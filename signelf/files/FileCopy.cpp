/*
 * Copies file contents between descriptors and offers the checks that go around such a copy:
 * claiming room, sorting errors and syncing a directory. Most functions hand back an error number,
 * so the caller chooses the message and can raise it with throwFileError().
 */
#include "FileCopy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qvsignelf {
namespace {

// Lets the kernel copy the bytes, without passing them through this
// process. Returns 0, the error number of the call that failed, or -1 when
// it cannot copy between these two files, before anything was written.
int copyInKernel(int from, int to) {
    for (loff_t in = 0, out = 0;;) {
        const ssize_t count = copy_file_range(from, &in, to, &out, size_t{1} << 30, 0);
        if (count < 0 && errno == EINTR) continue;
        // Falling back is allowed only while nothing has been copied. The same errors after the
        // first chunk are returned as real failures.
        if (count < 0 && in == 0 &&
            (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP)) {
            return -1;
        }
        if (count < 0) return errno;
        if (count == 0) return 0;
    }
}

int writeAll(int to, const char* bytes, size_t count, off_t offset) {
    for (size_t done = 0; done < count;) {
        // pwrite() may take fewer bytes than asked: after 4096 of 10000, the next round writes the
        // remaining 5904 at offset + 4096.
        const ssize_t written = pwrite(to, bytes + done, count - done, offset + done);
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return errno;
        done += static_cast<size_t>(written);
    }
    return 0;
}

int copyThroughBuffer(int from, int to) {
    char buffer[1 << 16];
    for (off_t offset = 0;;) {
        const ssize_t count = pread(from, buffer, sizeof buffer, offset);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) return 0;
        if (const int error = writeAll(to, buffer, static_cast<size_t>(count), offset)) {
            return error;
        }
        offset += count;
    }
}

}  // namespace

int copyFileBytes(int from, int to) {
    // Error numbers are positive, so -1 cannot be mistaken for one.
    const int error = copyInKernel(from, to);
    return error < 0 ? copyThroughBuffer(from, to) : error;
}

bool isWriteError(int error) {
    return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EROFS;
}

int claimRoom(int fd, off_t size) {
    // fallocate() rejects a zero length, so an empty file skips it. FALLOC_FL_KEEP_SIZE leaves the
    // file's length as it was.
    if (size == 0 || fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
    return errno == ENOSPC || errno == EDQUOT || errno == EFBIG ? errno : 0;
}

void syncDirectory(int directoryFd, const std::string& path) {
    if (fsync(directoryFd) != 0 && errno != EINVAL && errno != EROFS) {
        throwFileError(errno, "syncing", path);
    }
}

void throwFileError(int error, const std::string& what, const std::string& path) {
    throw std::system_error(error, std::generic_category(), what + " '" + path + "'");
}

}  // namespace qvsignelf
