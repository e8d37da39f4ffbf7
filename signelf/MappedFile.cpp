/*
 * Maps a whole regular file privately and read-only for as long as the object lives; the
 * descriptor stays the caller's to close.
 */
#include "MappedFile.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace qvsignelf {

MappedFile::MappedFile(int fd, const std::string& path) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading '" + path + "'");
    }
    // mmap rejects a length of zero, so an empty file keeps the null pointer and size 0, which the
    // destructor then skips.
    if (!S_ISREG(status.st_mode) || status.st_size == 0) return;
    const auto size = static_cast<std::size_t>(status.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "reading '" + path + "'");
    }
    madvise(data, size, MADV_SEQUENTIAL);
    data_ = static_cast<const char*>(data);
    size_ = size;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) munmap(const_cast<char*>(data_), size_);
}

}  // namespace qvsignelf
