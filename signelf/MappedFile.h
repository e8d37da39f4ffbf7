#pragma once

#include <string>
#include <string_view>

namespace qvsignelf {

// The bytes of a regular file, mapped read-only, so that a check reads each
// byte once, straight from the page cache. A file that is not regular, or is
// empty, maps to no bytes.
class MappedFile {
  public:
    // Maps the file open at fd; `path` names it in errors ("reading 'app': ...").
    MappedFile(int fd, const std::string& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::string_view bytes() const { return {data_, size_}; }

  private:
    const char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qvsignelf
