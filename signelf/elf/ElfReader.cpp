/*
 * Turns the raw bytes of an ELF file into ElfHeaders, refusing by exception whatever does not fit.
 * The class and byte order come first, because the reading of every later field depends on them.
 * The header's raw numbers then fill two Table values, whose counts may have to be corrected from
 * section 0 before their ranges are checked. Only after that are the segments and sections read
 * entry by entry, through ElfHeaders::field, which checks its own bounds. Section names come last,
 * since the table that holds them is itself a section.
 */
#include "ElfReader.h"

#include <utility>

namespace qvsignelf {

namespace {

// Each entry gives offset and width in the 32-bit class, then offset and width in the 64-bit
// class: e_phoff is 4 bytes at 28 or 8 bytes at 32.
const Field kMachine{"e_machine", 18, 2, 18, 2};
const Field kPhoff{"e_phoff", 28, 4, 32, 8};
const Field kShoff{"e_shoff", 32, 4, 40, 8};
const Field kEhsize{"e_ehsize", 40, 2, 52, 2};
const Field kPhentsize{"e_phentsize", 42, 2, 54, 2};
const Field kPhnum{"e_phnum", 44, 2, 56, 2};
const Field kShentsize{"e_shentsize", 46, 2, 58, 2};
const Field kShnum{"e_shnum", 48, 2, 60, 2};
const Field kShstrndx{"e_shstrndx", 50, 2, 62, 2};

const Field kSegmentType{"p_type", 0, 4, 0, 4};
// The two classes order a program header differently: the flags stand near the end of a 32-bit
// entry, but right after p_type in a 64-bit one.
const Field kSegmentFlags{"p_flags", 24, 4, 4, 4};
const Field kSegmentOffset{"p_offset", 4, 4, 8, 8};
const Field kSegmentAddress{"p_vaddr", 8, 4, 16, 8};
const Field kSegmentFileSize{"p_filesz", 16, 4, 32, 8};
const Field kSegmentMemorySize{"p_memsz", 20, 4, 40, 8};
const Field kSegmentAlign{"p_align", 28, 4, 48, 8};

}  // namespace

// The rewrite check walks this list and the next in order and reports the first field that
// differs, so their order decides which field a refusal names.
const std::vector<Field> kHeaderFields = {{"e_type", 16, 2, 16, 2},
                                          kMachine,
                                          {"e_version", 20, 4, 20, 4},
                                          {"e_entry", 24, 4, 24, 8},
                                          kPhoff,
                                          kShoff,
                                          {"e_flags", 36, 4, 48, 4},
                                          kEhsize,
                                          kPhentsize,
                                          kPhnum,
                                          kShentsize,
                                          kShnum,
                                          kShstrndx};

const std::vector<Field> kSegmentFields = {kSegmentType,
                                           kSegmentFlags,
                                           kSegmentOffset,
                                           kSegmentAddress,
                                           {"p_paddr", 12, 4, 24, 8},
                                           kSegmentFileSize,
                                           kSegmentMemorySize,
                                           kSegmentAlign};

namespace {

const Field kSectionName{"sh_name", 0, 4, 0, 4};
const Field kSectionType{"sh_type", 4, 4, 4, 4};
const Field kSectionFlags{"sh_flags", 8, 4, 8, 8};
const Field kSectionAddress{"sh_addr", 12, 4, 16, 8};
const Field kSectionOffset{"sh_offset", 16, 4, 24, 8};
const Field kSectionSize{"sh_size", 20, 4, 32, 8};
const Field kSectionLink{"sh_link", 24, 4, 40, 4};
const Field kSectionInfo{"sh_info", 28, 4, 44, 4};

const char* const kPastTheEnd = "it runs past the end of the file";

// Callers rely on this not returning: the code after each call assumes that its check has passed.
[[noreturn]] void unreadable(std::string header, std::string reason) {
    throw NotOneImage{std::move(header), std::move(reason)};
}

// A header table: where it starts, how long each entry is, how many there are.
struct Table {
    const char* name;
    std::uint64_t offset = 0;
    std::uint64_t entrySize = 0;
    // As the header gives it at first; readElfHeaders replaces it under extended numbering, so
    // range() must be called after that.
    std::uint64_t count = 0;

    // The table's bytes, refused when its entries are too short or it does not
    // fit the file.
    FileRange range(std::uint64_t minimumEntrySize, std::uint64_t fileSize) const {
        // An empty table is accepted whatever its offset and entry size say, so a file without
        // program headers may leave e_phentsize 0.
        if (count == 0) return {};
        // The minimum is the size of a structure, so passing this also rules out a division by
        // zero below.
        if (entrySize < minimumEntrySize) unreadable(name, "its entries are too short");
        // Dividing first keeps count * entrySize from overflowing, and then fileSize minus that
        // product from going below zero. In a file of 1000 bytes, 3 entries of 64 pass 3 <= 15,
        // take 192 bytes and may start at 808 at the latest.
        if (count > fileSize / entrySize || offset > fileSize - count * entrySize) {
            unreadable(name, kPastTheEnd);
        }
        return {offset, offset + count * entrySize};
    }
    // Checks nothing itself; for an index below count, a table that passed range() keeps the sum
    // inside the file.
    std::uint64_t entry(std::uint64_t index) const { return offset + index * entrySize; }
};

// The bytes of a range that must lie inside the file; `header` names what
// holds them.
std::string_view bytesOf(std::string_view file, const FileRange& range, std::string_view header) {
    // A begin greater than its end is what a caller's begin + size leaves when it wraps past 2^64.
    if (range.begin > range.end || range.end > file.size()) {
        unreadable(std::string(header), kPastTheEnd);
    }
    return file.substr(range.begin, range.size());
}

ElfHeaders readIdentification(std::string_view file) {
    if (file.size() < EI_NIDENT || file.compare(0, SELFMAG, ELFMAG) != 0) {
        unreadable("the ELF header", "the file does not begin with one");
    }
    const auto fileClass = static_cast<unsigned char>(file[EI_CLASS]);
    const auto byteOrder = static_cast<unsigned char>(file[EI_DATA]);
    if ((fileClass != ELFCLASS32 && fileClass != ELFCLASS64) ||
        (byteOrder != ELFDATA2LSB && byteOrder != ELFDATA2MSB)) {
        unreadable("the ELF header field e_ident", "its class or byte order is unknown");
    }
    ElfHeaders headers;
    // Both flags must be set before the first call of field(), which picks offsets, widths and
    // byte order by them.
    headers.is64 = fileClass == ELFCLASS64;
    headers.bigEndian = byteOrder == ELFDATA2MSB;
    headers.header = {0, headers.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)};
    // The whole ELF header must be there.
    bytesOf(file, headers.header, "the ELF header");
    return headers;
}

// A program header is read only when every sum that the checks make of its
// fields fits 64 bits and its file bytes lie inside the file, whatever its
// type: the checks rely on it as objcopy does. One without file bytes may
// point anywhere.
void requireReadable(const Segment& segment, std::uint64_t fileSize, std::uint64_t index) {
    const auto header = [index] { return "program header " + std::to_string(index); };
    const std::uint64_t offset = segment.bytes.begin;
    // Gives p_filesz back even when offset + size wrapped: offset 2^64 - 16 and size 32 make end
    // 16, and 16 - offset is 32 again. The next line refuses that, as 32 is more than the 15 left.
    const std::uint64_t size = segment.bytes.end - offset;
    if (size > UINT64_MAX - offset) unreadable(header(), "p_offset + p_filesz passes 2^64");
    if (size > 0 && offset + size > fileSize) {
        unreadable(header(), "its file bytes run past the end of the file");
    }
    // This is the sum that withAlignmentPadding makes before it rounds down; an alignment of 0 or
    // 1 adds nothing to it.
    if (size > 0 && segment.align > 1 && segment.align - 1 > UINT64_MAX - (offset + size)) {
        unreadable(header(), "p_offset + p_filesz rounded up to p_align passes 2^64");
    }
    if (segment.isLoaded() && segment.memorySize > UINT64_MAX - segment.address) {
        unreadable(header(), "p_vaddr + p_memsz passes 2^64");
    }
}

std::vector<Segment> readSegments(std::string_view file, const ElfHeaders& headers,
                                  const Table& table) {
    std::vector<Segment> segments;
    for (std::uint64_t i = 0; i < table.count; ++i) {
        const std::uint64_t base = table.entry(i);
        const std::uint64_t offset = headers.field(file, base, kSegmentOffset);
        const std::uint64_t size = headers.field(file, base, kSegmentFileSize);
        // The values follow the member order of Segment, not the order of the fields in the file.
        Segment segment{headers.field(file, base, kSegmentType),
                        headers.field(file, base, kSegmentFlags),
                        {offset, offset + size},
                        headers.field(file, base, kSegmentAlign),
                        headers.field(file, base, kSegmentAddress),
                        headers.field(file, base, kSegmentMemorySize)};
        requireReadable(segment, file.size(), i);
        segments.push_back(segment);
    }
    return segments;
}

std::string sectionHeader(std::uint64_t index) { return "section header " + std::to_string(index); }

// The name at that index of the name table, which must end inside it.
std::string nameAt(std::string_view names, std::uint64_t index, std::uint64_t section) {
    // An index may point into the middle of a longer name, as linkers share endings: where
    // ".rela.text" starts at 1, index 6 gives ".text".
    const std::size_t end = index < names.size() ? names.find('\0', index) : std::string::npos;
    if (end == std::string::npos) {
        unreadable(sectionHeader(section), "sh_name lies outside the section name table");
    }
    return std::string(names.substr(index, end - index));
}

Section readSection(std::string_view file, const ElfHeaders& headers, std::uint64_t base,
                    std::uint64_t index) {
    const std::uint64_t offset = headers.field(file, base, kSectionOffset);
    const std::uint64_t size = headers.field(file, base, kSectionSize);
    Section section{{},
                    headers.field(file, base, kSectionType),
                    headers.field(file, base, kSectionFlags),
                    headers.field(file, base, kSectionAddress),
                    {offset, offset + size},
                    headers.field(file, base, kSectionLink)};
    // Must come before the next check: a wrapped sum leaves end below begin, which hasContents()
    // takes for an empty section and so would let pass.
    if (section.holdsFileBytes() && size > UINT64_MAX - offset) {
        unreadable(sectionHeader(index), "sh_offset + sh_size passes 2^64");
    }
    if (section.hasContents() && section.bytes.end > file.size()) {
        unreadable(sectionHeader(index), "its bytes run past the end of the file");
    }
    return section;
}

// Section 0 is no section and has no name; without a section name table
// (e_shstrndx SHN_UNDEF) no section has one.
std::vector<Section> readSections(std::string_view file, const ElfHeaders& headers,
                                  const Table& table) {
    std::vector<Section> sections;
    // Kept until all sections are read, because the name table may come after the sections that it
    // names.
    std::vector<std::uint64_t> nameIndexes;
    for (std::uint64_t i = 0; i < table.count; ++i) {
        sections.push_back(readSection(file, headers, table.entry(i), i));
        nameIndexes.push_back(headers.field(file, table.entry(i), kSectionName));
    }
    const std::uint64_t names = headers.nameTableIndex;
    if (names == SHN_UNDEF) return sections;
    if (names >= sections.size()) {
        unreadable("the section name table", "e_shstrndx names no section");
    }
    // A name table without contents becomes an empty view, in which nameAt refuses the first
    // section that it is asked to name.
    const std::string_view nameTable =
        sections[names].hasContents()
            ? file.substr(sections[names].bytes.begin, sections[names].bytes.size())
            : std::string_view();
    for (std::size_t i = 1; i < sections.size(); ++i) {
        sections[i].name = nameAt(nameTable, nameIndexes[i], i);
    }
    return sections;
}

}  // namespace

std::uint64_t ElfHeaders::fieldOffset(const Field& where) const {
    return is64 ? where.offset64 : where.offset32;
}

std::uint64_t ElfHeaders::fieldWidth(const Field& where) const {
    return is64 ? where.width64 : where.width32;
}

std::uint64_t ElfHeaders::field(std::string_view bytes, std::uint64_t base,
                                const Field& where) const {
    const std::uint64_t width = fieldWidth(where);
    // Only the class and byte order come from this object, so the headers of one file can also
    // read the same field from another file's bytes.
    const std::string_view value =
        bytesOf(bytes, {base + fieldOffset(where), base + fieldOffset(where) + width}, where.name);
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < width; ++i) {
        // Takes the most significant byte first in either order. Little-endian bytes 3E 00 are
        // read at index 1, then 0, giving 0x003E, which is 62.
        const std::size_t index = bigEndian ? i : width - 1 - i;
        // Without the cast, a byte from 0x80 up would be sign-extended where char is signed, and
        // would overwrite the higher bits.
        result = result << 8 | static_cast<unsigned char>(value[index]);
    }
    return result;
}

// Only real header table entries become segments and sections.
ElfHeaders readElfHeaders(std::string_view file) {
    ElfHeaders headers = readIdentification(file);
    const auto header = [&](const Field& field) { return headers.field(file, 0, field); };
    Table programs{"the program header table", header(kPhoff), header(kPhentsize), header(kPhnum)};
    Table sections{"the section header table", header(kShoff), header(kShentsize), header(kShnum)};
    headers.machine = header(kMachine);
    headers.nameTableIndex = header(kShstrndx);
    if (sections.offset == 0) throw NoSectionTable{};
    const std::uint64_t sectionEntrySize = headers.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // Extended numbering: the real counts and index are kept in section 0,
    // which must be there.
    bytesOf(file, {sections.offset, sections.offset + sectionEntrySize}, sections.name);
    // A file with 70000 sections, too many for the 2 bytes of e_shnum, has 0 there and 70000 in
    // sh_size of section 0.
    if (sections.count == 0) sections.count = headers.field(file, sections.offset, kSectionSize);
    if (programs.count == PN_XNUM) {
        programs.count = headers.field(file, sections.offset, kSectionInfo);
    }
    if (headers.nameTableIndex == SHN_XINDEX) {
        headers.nameTableIndex = headers.field(file, sections.offset, kSectionLink);
    }
    // From here the header's length is the one the file states, no longer the structure's size, so
    // it is checked against the file again.
    headers.header.end = header(kEhsize);
    bytesOf(file, headers.header, "the ELF header field e_ehsize");
    // Both ranges are checked before any entry is read, which also bounds the counts that the two
    // loops below run to.
    headers.programTable =
        programs.range(headers.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr), file.size());
    headers.sectionTable = sections.range(sectionEntrySize, file.size());
    headers.segments = readSegments(file, headers, programs);
    headers.sections = readSections(file, headers, sections);
    return headers;
}

std::optional<std::uint64_t> sectionContentSize(std::string_view file, std::string_view name) {
    // The loop binds to a member of the returned temporary, which keeps the whole ElfHeaders alive
    // until the loop ends.
    for (const Section& section : readElfHeaders(file).sections) {
        if (section.name != name) continue;
        // The first section of that name decides; a later one that does have contents is not
        // looked at.
        if (!section.hasContents()) break;
        return section.bytes.size();
    }
    return std::nullopt;
}

}  // namespace qvsignelf
