#pragma once

#include <elf.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// The byte layout of a 64-bit little-endian ELF file as its own headers give it,
// read with <elf.h>, and the tests' one writer of ELF bytes: changes that
// objcopy may not look at, or that signing must refuse.
namespace qvtest {

struct ByteRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
};

struct ElfLayout {
    ByteRange programHeaders;  // the program header table
    ByteRange sectionHeaders;  // the section header table
    std::uint64_t programHeaderSize = 0;
    std::uint64_t sectionHeaderSize = 0;
    // Bytes that neither a header nor a section's contents describe: padding
    // between sections, after segments, before the section header table.
    std::vector<ByteRange> gaps;
    // The program headers, in table order.
    std::vector<Elf64_Phdr> segments;
    std::uint64_t fileSize = 0;
};

// Throws when the file is not a 64-bit little-endian ELF file.
ElfLayout elfLayout(const std::string& elfPath);

// A loader-level change that objcopy does not see: copies the section's bytes
// into the padding after the loadable segment that holds it, points the
// section header at the copy, grows that segment over the copy and zeroes every
// p_paddr, so that objcopy reads and rewrites the copy. Then replaces `from` by
// `to` (of the same length) in the section's real place, which the loader maps.
void shadowSection(const std::string& elfPath, const std::string& sectionName,
                   const std::string& from, const std::string& to);

// Sets the section's size in its header: a smaller one leaves the rest of its
// bytes to no section, as a program patched after linking may have them.
void setSectionSize(const std::string& elfPath, const std::string& sectionName, std::uint64_t size);

// Changes the program header of the first segment that `which` picks, as a
// linker script or a patch might.
void changeSegment(const std::string& elfPath, const std::function<bool(const Elf64_Phdr&)>& which,
                   const std::function<void(Elf64_Phdr&)>& change);

// Sets the section's type in its header.
void setSectionType(const std::string& elfPath, const std::string& sectionName, std::uint32_t type);

// Writes the bytes over the file's own at the offset.
void overwrite(const std::string& path, std::uint64_t offset, const std::string& bytes);

// Inverts the bits of one byte of a file in place.
void flipByte(const std::string& path, std::uint64_t offset);

// Puts the bytes just before the section header table, which moves up by their
// length (a multiple of 8 keeps it aligned): data between the last section and
// the table.
void insertBeforeSectionHeaders(const std::string& elfPath, const std::string& bytes);

}  // namespace qvtest
