/*
 * Loads a whole ELF file into memory, decodes its headers into structs and works out which bytes
 * no header accounts for. An edit of a header changes the decoded struct, copies it back into the
 * byte string with writeAt and then writes the file out; since the structs are copies, a change
 * that is not written back is lost. The checks that throw come before the file is written, so a
 * refused edit leaves it as it was. overwrite and flipByte work on plain bytes and parse nothing.
 */
#include "ElfLayout.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "TempDir.h"

namespace qvtest {
namespace {

template <typename Header>
Header readAt(const std::string& bytes, std::uint64_t offset) {
    if (offset + sizeof(Header) > bytes.size()) throw std::runtime_error("ELF header out of file");
    Header header;
    // Copied rather than cast, since the offset need not be aligned for the header type.
    std::memcpy(&header, bytes.data() + offset, sizeof header);
    return header;
}

// Checks no bounds itself: callers pass the place of a header that ElfFile has already read from
// the same bytes.
template <typename Header>
void writeAt(std::string& bytes, std::uint64_t offset, const Header& header) {
    std::memcpy(bytes.data() + offset, &header, sizeof header);
}

// The ELF file in memory with its headers.
struct ElfFile {
    std::string bytes;
    Elf64_Ehdr header;
    std::vector<Elf64_Phdr> segments;
    std::vector<Elf64_Shdr> sections;

    explicit ElfFile(const std::string& path) : bytes(readFile(path)) {
        header = readAt<Elf64_Ehdr>(bytes, 0);
        // The Elf64 structs fit only the 64-bit class, and readAt converts no byte order, so other
        // files are refused before their tables are read.
        if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
            header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB) {
            throw std::runtime_error(path + " is not a 64-bit little-endian ELF file");
        }
        for (unsigned i = 0; i < header.e_phnum; ++i) {
            segments.push_back(readAt<Elf64_Phdr>(bytes, programHeader(i)));
        }
        for (unsigned i = 0; i < header.e_shnum; ++i) {
            sections.push_back(readAt<Elf64_Shdr>(bytes, sectionHeader(i)));
        }
    }

    // An index equal to the count gives the end of the table: with e_phoff 64, entries of 56 bytes
    // and 13 of them, 64 + 13 * 56 = 792. The range builders rely on this.
    std::uint64_t programHeader(unsigned index) const {
        return header.e_phoff + std::uint64_t{index} * header.e_phentsize;
    }
    std::uint64_t sectionHeader(unsigned index) const {
        return header.e_shoff + std::uint64_t{index} * header.e_shentsize;
    }

    unsigned sectionIndex(const std::string& name) const {
        // sh_name is an offset into the section that e_shstrndx names, so each name is read from
        // there. The first match wins.
        const Elf64_Shdr& names = sections.at(header.e_shstrndx);
        for (unsigned i = 0; i < sections.size(); ++i) {
            if (std::strcmp(bytes.c_str() + names.sh_offset + sections[i].sh_name, name.c_str()) ==
                0) {
                return i;
            }
        }
        throw std::runtime_error("no section " + name);
    }

    // The loadable segment whose file bytes hold the offset.
    unsigned loadSegmentHolding(std::uint64_t offset) const {
        for (unsigned i = 0; i < segments.size(); ++i) {
            const Elf64_Phdr& segment = segments[i];
            // Measured by p_filesz, not p_memsz: memory that is only zero-filled at load has no
            // bytes in the file.
            if (segment.p_type == PT_LOAD && segment.p_offset <= offset &&
                offset < segment.p_offset + segment.p_filesz) {
                return i;
            }
        }
        throw std::runtime_error("no loadable segment holds the offset");
    }
};

// The bytes that the headers describe: the ELF header, both header tables and
// the contents of the sections.
std::vector<ByteRange> describedRanges(const ElfFile& elf) {
    std::vector<ByteRange> described{{0, elf.header.e_ehsize},
                                     {elf.header.e_phoff, elf.programHeader(elf.header.e_phnum)},
                                     {elf.header.e_shoff, elf.sectionHeader(elf.header.e_shnum)}};
    for (const Elf64_Shdr& section : elf.sections) {
        // A SHT_NOBITS section such as .bss has a size but takes no bytes in the file; counting it
        // would hide real gaps.
        if (section.sh_type != SHT_NOBITS && section.sh_size > 0) {
            described.push_back({section.sh_offset, section.sh_offset + section.sh_size});
        }
    }
    // gapsOf makes a single pass and needs the ranges in order of their begin.
    std::sort(described.begin(), described.end(),
              [](const ByteRange& a, const ByteRange& b) { return a.begin < b.begin; });
    return described;
}

std::vector<ByteRange> gapsOf(const ElfFile& elf) {
    std::vector<ByteRange> gaps;
    // The furthest end seen so far. Ranges may overlap or nest, so it must not move back: after
    // {0, 64}, {64, 792} and {800, 828} the one gap is {792, 800} and reached is 828.
    std::uint64_t reached = 0;
    for (const ByteRange& range : describedRanges(elf)) {
        if (range.begin > reached) gaps.push_back({reached, range.begin});
        reached = std::max(reached, range.end);
    }
    // Bytes after the last described range are a gap too.
    if (elf.bytes.size() > reached) gaps.push_back({reached, elf.bytes.size()});
    return gaps;
}

// The end of the gap that holds the offset; the offset itself when none does.
std::uint64_t gapEnd(const ElfFile& elf, std::uint64_t offset) {
    for (const ByteRange& gap : gapsOf(elf)) {
        if (gap.begin <= offset && offset < gap.end) return gap.end;
    }
    return offset;
}

}  // namespace

ElfLayout elfLayout(const std::string& elfPath) {
    const ElfFile elf(elfPath);
    ElfLayout layout;
    layout.fileSize = elf.bytes.size();
    layout.programHeaderSize = elf.header.e_phentsize;
    layout.sectionHeaderSize = elf.header.e_shentsize;
    layout.programHeaders = {elf.header.e_phoff, elf.programHeader(elf.header.e_phnum)};
    layout.sectionHeaders = {elf.header.e_shoff, elf.sectionHeader(elf.header.e_shnum)};
    layout.gaps = gapsOf(elf);
    layout.segments = elf.segments;
    return layout;
}

void shadowSection(const std::string& elfPath, const std::string& sectionName,
                   const std::string& from, const std::string& to) {
    if (from.size() != to.size()) throw std::runtime_error("the texts must be of one length");
    ElfFile elf(elfPath);
    const unsigned sectionIndex = elf.sectionIndex(sectionName);
    Elf64_Shdr& section = elf.sections[sectionIndex];
    const unsigned segmentIndex = elf.loadSegmentHolding(section.sh_offset);
    Elf64_Phdr& segment = elf.segments[segmentIndex];

    // An alignment of 0 means none, like 1; the maximum also avoids a division by zero below.
    const std::uint64_t align = std::max<std::uint64_t>(section.sh_addralign, 1);
    const std::uint64_t segmentEnd = segment.p_offset + segment.p_filesz;
    // Rounds up to the next multiple: an end of 1001 with alignment 16 gives 1016 / 16 * 16 =
    // 1008.
    const std::uint64_t copy = (segmentEnd + align - 1) / align * align;
    // The gap must reach from the segment's end to the end of the copy, because the grown segment
    // takes in the alignment bytes as well. When no gap starts there, gapEnd returns segmentEnd
    // itself and a section with contents finds no room.
    if (copy + section.sh_size > gapEnd(elf, segmentEnd)) {
        throw std::runtime_error("no room for the copy in the padding after the segment");
    }
    // Copied before the text is replaced, so that the copy keeps `from` while the original place
    // gets `to`.
    elf.bytes.replace(copy, section.sh_size, elf.bytes, section.sh_offset, section.sh_size);
    const std::uint64_t place = elf.bytes.find(from, section.sh_offset);
    // The search runs to the end of the file, so a hit that ends beyond the section, for instance
    // in the copy, is refused. Only the first occurrence is replaced.
    if (place == std::string::npos || place + from.size() > section.sh_offset + section.sh_size) {
        throw std::runtime_error("the section does not hold the text");
    }
    elf.bytes.replace(place, to.size(), to);

    section.sh_offset = copy;
    segment.p_filesz = copy + section.sh_size - segment.p_offset;
    // A segment's size in memory may not be below its size in the file, so it grows along when
    // needed.
    segment.p_memsz = std::max(segment.p_memsz, segment.p_filesz);
    for (Elf64_Phdr& each : elf.segments) each.p_paddr = 0;
    writeAt(elf.bytes, elf.sectionHeader(sectionIndex), section);
    // All program headers go back, not just the grown one, since p_paddr was cleared in each.
    for (unsigned i = 0; i < elf.segments.size(); ++i) {
        writeAt(elf.bytes, elf.programHeader(i), elf.segments[i]);
    }
    writeFile(elfPath, elf.bytes);
}

void setSectionSize(const std::string& elfPath, const std::string& sectionName,
                    std::uint64_t size) {
    ElfFile elf(elfPath);
    const unsigned index = elf.sectionIndex(sectionName);
    elf.sections[index].sh_size = size;
    writeAt(elf.bytes, elf.sectionHeader(index), elf.sections[index]);
    writeFile(elfPath, elf.bytes);
}

void changeSegment(const std::string& elfPath, const std::function<bool(const Elf64_Phdr&)>& which,
                   const std::function<void(Elf64_Phdr&)>& change) {
    ElfFile elf(elfPath);
    for (unsigned i = 0; i < elf.segments.size(); ++i) {
        if (!which(elf.segments[i])) continue;
        change(elf.segments[i]);
        // The callback changes only the decoded copy; this puts it into the bytes. The return
        // below keeps later matches untouched.
        writeAt(elf.bytes, elf.programHeader(i), elf.segments[i]);
        writeFile(elfPath, elf.bytes);
        return;
    }
    throw std::runtime_error("no such segment in " + elfPath);
}

void setSectionType(const std::string& elfPath, const std::string& sectionName,
                    std::uint32_t type) {
    ElfFile elf(elfPath);
    const unsigned index = elf.sectionIndex(sectionName);
    elf.sections[index].sh_type = type;
    writeAt(elf.bytes, elf.sectionHeader(index), elf.sections[index]);
    writeFile(elfPath, elf.bytes);
}

void overwrite(const std::string& path, std::uint64_t offset, const std::string& bytes) {
    std::string contents = readFile(path);
    if (offset + bytes.size() > contents.size())
        throw std::runtime_error("past the end of " + path);
    // Replaces as many bytes as it puts in, so the file keeps its size and later offsets stay
    // valid.
    contents.replace(offset, bytes.size(), bytes);
    writeFile(path, contents);
}

void flipByte(const std::string& path, std::uint64_t offset) {
    const std::string bytes = readFile(path);
    if (offset >= bytes.size()) throw std::runtime_error("past the end of " + path);
    // The complement is computed as an int, and the cast keeps its low byte: 0x0f becomes 0xf0.
    overwrite(path, offset, std::string(1, static_cast<char>(~bytes[offset])));
}

void insertBeforeSectionHeaders(const std::string& elfPath, const std::string& bytes) {
    ElfFile elf(elfPath);
    elf.bytes.insert(elf.header.e_shoff, bytes);
    // What lies before the table keeps its offset, so only e_shoff must follow: a table at 14000
    // moves to 14016 for 16 bytes. The ELF header itself stays at 0.
    elf.header.e_shoff += bytes.size();
    writeAt(elf.bytes, 0, elf.header);
    writeFile(elfPath, elf.bytes);
}

}  // namespace qvtest
