#include "FileBytes.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace qvsignelf {

void FileBytes::release(std::uint64_t, std::uint64_t) const {}

MappedFile::MappedFile(int fd, const std::string& path) {
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "reading '" + path + "'");
    }
    if (!S_ISREG(status.st_mode) || status.st_size == 0) return;
    const auto size = static_cast<std::size_t>(status.st_size);
    void* data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
        throw std::system_error(errno, std::generic_category(), "reading '" + path + "'");
    }
    madvise(data, size, MADV_SEQUENTIAL);
    bytes_ = {static_cast<const char*>(data), size};
}

MappedFile::~MappedFile() {
    if (!bytes_.empty()) munmap(const_cast<char*>(bytes_.data()), bytes_.size());
}

// Only whole pages inside the piece go: the pages at its ends may hold bytes
// that the check still reads. The mapping is private and never written, so
// its pages come back from the file when they are read again.
void MappedFile::release(std::uint64_t offset, std::uint64_t size) const {
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t end = std::min<std::uint64_t>(offset + size, bytes_.size());
    const std::uint64_t first = (offset + page - 1) / page * page;
    const std::uint64_t last = end == bytes_.size() ? end : end / page * page;
    if (first >= last) return;
    madvise(const_cast<char*>(bytes_.data()) + first, last - first, MADV_DONTNEED);
}

}  // namespace qvsignelf
