#pragma once

#include <elf.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvsignelf {

// The ELF headers of a file, read from its bytes in the file's own class and
// byte order: the ELF header, the program and section header tables, and the
// section names. Only what the headers say is read; no byte is trusted to lie
// inside the file until it is checked.

// Bytes [begin, end) of the file.
struct FileRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    std::uint64_t size() const { return end - begin; }
    // An empty range shares no byte, wherever it starts.
    bool sharesBytesWith(const FileRange& other) const {
        return begin < end && other.begin < other.end && begin < other.end && other.begin < end;
    }
};

// Where a field of an ELF structure lies, in the 32-bit and in the 64-bit
// class, and its name as <elf.h> gives it.
struct Field {
    const char* name;
    std::size_t offset32;
    std::size_t width32;
    std::size_t offset64;
    std::size_t width64;
};

// The fields of the ELF header after e_ident, and of a program header, in
// their order in the 64-bit class.
extern const std::vector<Field> kHeaderFields;
extern const std::vector<Field> kSegmentFields;

struct Segment {
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    FileRange bytes;
    std::uint64_t align = 0;
    std::uint64_t address = 0;
    std::uint64_t memorySize = 0;

    bool isLoaded() const { return type == PT_LOAD; }
    bool isExecutable() const { return isLoaded() && (flags & PF_X) != 0; }
    // The segment and the rest of its last aligned block, which linkers fill
    // with trap instructions after executable code.
    FileRange withAlignmentPadding() const {
        const std::uint64_t unit = align == 0 ? 1 : align;
        return {bytes.begin, (bytes.end + unit - 1) / unit * unit};
    }
};

struct Section {
    std::string name;
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    std::uint64_t address = 0;
    FileRange bytes;
    std::uint64_t link = 0;

    // NULL and NOBITS sections hold no bytes of the file, whatever their
    // offset and size say; under extended numbering the size of section 0 is
    // the section count.
    bool holdsFileBytes() const { return type != SHT_NULL && type != SHT_NOBITS; }
    bool hasContents() const { return holdsFileBytes() && bytes.end > bytes.begin; }
};

struct ElfHeaders {
    bool is64 = false;
    bool bigEndian = false;
    std::uint64_t machine = EM_NONE;
    FileRange header;
    FileRange programTable;
    FileRange sectionTable;
    std::vector<Segment> segments;
    std::vector<Section> sections;
    std::uint64_t nameTableIndex = 0;

    // The value of a field of the ELF header (base 0) or of a table entry that
    // starts at base, read from these bytes.
    std::uint64_t field(std::string_view bytes, std::uint64_t base, const Field& where) const;
    std::uint64_t fieldOffset(const Field& where) const;
    std::uint64_t fieldWidth(const Field& where) const;
};

// Thrown for bytes that are not one ELF image that its headers describe: not
// ELF, an archive, a header table, a section's bytes or a program header's
// file bytes outside the file, offsets and sizes that pass 2^64. `header`
// names what could not be read ("program header 3"), `reason` says why.
struct NotOneImage {
    std::string header;
    std::string reason;
};

// Thrown for an ELF file without a section header table (e_shoff 0), as
// sstrip leaves programs and as core files are: objcopy would make up its
// sections from the segments.
struct NoSectionTable : NotOneImage {};

ElfHeaders readElfHeaders(std::string_view file);

// The number of bytes that the file's first section of that name holds, as its
// section header gives it; none for a section without contents or a missing
// section. Throws NotOneImage for bytes that are not one ELF image.
std::optional<std::uint64_t> sectionContentSize(std::string_view file, std::string_view name);

}  // namespace qvsignelf
