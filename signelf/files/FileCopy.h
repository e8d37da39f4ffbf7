#pragma once

#include <sys/types.h>

#include <string>

namespace qvsignelf {

// Copies the bytes of `from` into `to`, both from offset 0 whatever their
// descriptors' offsets, through the kernel where it can and else through a
// fixed buffer, so that memory stays flat whatever the size. Returns 0, or the
// error number of the call that failed.
int copyFileBytes(int from, int to);

// True for the errors of a copy that come from the side that is written.
bool isWriteError(int error);

// Claims the blocks for `size` bytes, so that a full disk or quota fails
// before the first byte is written. A file system that cannot claim them so
// is written all the same. Returns 0 or the error number.
int claimRoom(int fd, off_t size);

// Makes the directory's entries durable. A file system that cannot sync a
// directory (EINVAL) keeps its entries by other means. Throws "syncing '<path>'".
void syncDirectory(int directoryFd, const std::string& path);

// Throws the error number as "<what> '<path>': <reason>".
[[noreturn]] void throwFileError(int error, const std::string& what, const std::string& path);

}  // namespace qvsignelf
