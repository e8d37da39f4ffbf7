#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qvsignelf {

// A file's bytes as a check reads them, and a way to give back the pages of
// a piece that the check has read, so that a check that reads a large file
// from end to end keeps only a few pages resident. Bytes that are held in
// memory anyway (a test's) give nothing back.
class FileBytes {
  public:
    explicit FileBytes(std::string_view bytes) : bytes_(bytes) {}
    virtual ~FileBytes() = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::string_view bytes() const { return bytes_; }
    // The pages that hold bytes [offset, offset + size) need not stay
    // resident; a later read still sees the same bytes.
    virtual void release(std::uint64_t offset, std::uint64_t size) const;

  protected:
    FileBytes() = default;
    std::string_view bytes_;
};

// The bytes of a regular file, mapped read-only, so that a check reads each
// byte straight from the page cache, and drops the pages it has read from its
// own resident memory. A file that is not regular, or is empty, maps to no
// bytes.
class MappedFile : public FileBytes {
  public:
    // Maps the file open at fd; `path` names it in errors ("reading 'app': ...").
    MappedFile(int fd, const std::string& path);
    ~MappedFile() override;

    void release(std::uint64_t offset, std::uint64_t size) const override;
};

}  // namespace qvsignelf
