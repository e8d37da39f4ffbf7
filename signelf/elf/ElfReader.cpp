#include "ElfReader.h"

namespace qvsignelf {

namespace {

const Field kPhoff{"e_phoff", 28, 4, 32, 8};
const Field kShoff{"e_shoff", 32, 4, 40, 8};
const Field kEhsize{"e_ehsize", 40, 2, 52, 2};
const Field kPhentsize{"e_phentsize", 42, 2, 54, 2};
const Field kPhnum{"e_phnum", 44, 2, 56, 2};
const Field kShentsize{"e_shentsize", 46, 2, 58, 2};
const Field kShnum{"e_shnum", 48, 2, 60, 2};
const Field kShstrndx{"e_shstrndx", 50, 2, 62, 2};

const Field kSegmentType{"p_type", 0, 4, 0, 4};
const Field kSegmentFlags{"p_flags", 24, 4, 4, 4};
const Field kSegmentOffset{"p_offset", 4, 4, 8, 8};
const Field kSegmentAddress{"p_vaddr", 8, 4, 16, 8};
const Field kSegmentFileSize{"p_filesz", 16, 4, 32, 8};
const Field kSegmentMemorySize{"p_memsz", 20, 4, 40, 8};
const Field kSegmentAlign{"p_align", 28, 4, 48, 8};

}  // namespace

const std::vector<Field> kHeaderFields = {{"e_type", 16, 2, 16, 2},
                                          {"e_machine", 18, 2, 18, 2},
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

// A header table: where it starts, how long each entry is, how many there are.
struct Table {
    std::uint64_t offset = 0;
    std::uint64_t entrySize = 0;
    std::uint64_t count = 0;

    // The table's bytes, refused when its entries are too short or it does not
    // fit the file.
    FileRange range(std::uint64_t minimumEntrySize, std::uint64_t fileSize) const {
        if (count == 0) return {};
        if (entrySize < minimumEntrySize || count > fileSize / entrySize ||
            offset > fileSize - count * entrySize) {
            throw NotOneImage{};
        }
        return {offset, offset + count * entrySize};
    }
    std::uint64_t entry(std::uint64_t index) const { return offset + index * entrySize; }
};

// The bytes of a range that must lie inside the file.
std::string_view bytesOf(std::string_view file, const FileRange& range) {
    if (range.begin > range.end || range.end > file.size()) throw NotOneImage{};
    return file.substr(range.begin, range.size());
}

ElfHeaders readIdentification(std::string_view file) {
    if (file.size() < EI_NIDENT || file.compare(0, SELFMAG, ELFMAG) != 0) throw NotOneImage{};
    const auto fileClass = static_cast<unsigned char>(file[EI_CLASS]);
    const auto byteOrder = static_cast<unsigned char>(file[EI_DATA]);
    if ((fileClass != ELFCLASS32 && fileClass != ELFCLASS64) ||
        (byteOrder != ELFDATA2LSB && byteOrder != ELFDATA2MSB)) {
        throw NotOneImage{};
    }
    ElfHeaders headers;
    headers.is64 = fileClass == ELFCLASS64;
    headers.bigEndian = byteOrder == ELFDATA2MSB;
    headers.header = {0, headers.is64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr)};
    // The whole ELF header must be there.
    bytesOf(file, headers.header);
    return headers;
}

std::vector<Segment> readSegments(std::string_view file, const ElfHeaders& headers,
                                  const Table& table) {
    std::vector<Segment> segments;
    for (std::uint64_t i = 0; i < table.count; ++i) {
        const std::uint64_t base = table.entry(i);
        const std::uint64_t offset = headers.field(file, base, kSegmentOffset);
        const std::uint64_t size = headers.field(file, base, kSegmentFileSize);
        if (size > UINT64_MAX - offset) throw NotOneImage{};
        segments.push_back({headers.field(file, base, kSegmentType),
                            headers.field(file, base, kSegmentFlags),
                            {offset, offset + size},
                            headers.field(file, base, kSegmentAlign),
                            headers.field(file, base, kSegmentAddress),
                            headers.field(file, base, kSegmentMemorySize)});
    }
    return segments;
}

// The name at that index of the name table; empty when it lies outside it.
std::string nameAt(std::string_view names, std::uint64_t index) {
    if (index >= names.size()) return {};
    return std::string(names.substr(index, names.find('\0', index) - index));
}

Section readSection(std::string_view file, const ElfHeaders& headers, std::uint64_t base) {
    const std::uint64_t offset = headers.field(file, base, kSectionOffset);
    const std::uint64_t size = headers.field(file, base, kSectionSize);
    Section section{{},
                    headers.field(file, base, kSectionType),
                    headers.field(file, base, kSectionFlags),
                    headers.field(file, base, kSectionAddress),
                    {offset, offset + size},
                    headers.field(file, base, kSectionLink)};
    if (section.hasContents() && (size > UINT64_MAX - offset || section.bytes.end > file.size())) {
        throw NotOneImage{};
    }
    return section;
}

std::vector<Section> readSections(std::string_view file, const ElfHeaders& headers,
                                  const Table& table) {
    std::vector<Section> sections;
    std::vector<std::uint64_t> nameIndexes;
    for (std::uint64_t i = 0; i < table.count; ++i) {
        sections.push_back(readSection(file, headers, table.entry(i)));
        nameIndexes.push_back(headers.field(file, table.entry(i), kSectionName));
    }
    const std::uint64_t names = headers.nameTableIndex;
    if (names < sections.size() && sections[names].hasContents()) {
        const std::string_view nameTable = bytesOf(file, sections[names].bytes);
        for (std::size_t i = 0; i < sections.size(); ++i) {
            sections[i].name = nameAt(nameTable, nameIndexes[i]);
        }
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
    const std::string_view value =
        bytesOf(bytes, {base + fieldOffset(where), base + fieldOffset(where) + width});
    std::uint64_t result = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const std::size_t index = bigEndian ? i : width - 1 - i;
        result = result << 8 | static_cast<unsigned char>(value[index]);
    }
    return result;
}

// Only real header table entries become segments and sections.
ElfHeaders readElfHeaders(std::string_view file) {
    ElfHeaders headers = readIdentification(file);
    const auto header = [&](const Field& field) { return headers.field(file, 0, field); };
    Table programs{header(kPhoff), header(kPhentsize), header(kPhnum)};
    Table sections{header(kShoff), header(kShentsize), header(kShnum)};
    headers.nameTableIndex = header(kShstrndx);
    if (sections.offset == 0) throw NoSectionTable{};
    const std::uint64_t sectionEntrySize = headers.is64 ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    // Extended numbering: the real counts and index are kept in section 0,
    // which must be there.
    bytesOf(file, {sections.offset, sections.offset + sectionEntrySize});
    if (sections.count == 0) sections.count = headers.field(file, sections.offset, kSectionSize);
    if (programs.count == PN_XNUM) {
        programs.count = headers.field(file, sections.offset, kSectionInfo);
    }
    if (headers.nameTableIndex == SHN_XINDEX) {
        headers.nameTableIndex = headers.field(file, sections.offset, kSectionLink);
    }
    headers.header.end = header(kEhsize);
    headers.programTable =
        programs.range(headers.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr), file.size());
    headers.sectionTable = sections.range(sectionEntrySize, file.size());
    headers.segments = readSegments(file, headers, programs);
    headers.sections = readSections(file, headers, sections);
    return headers;
}

std::optional<std::uint64_t> sectionContentSize(std::string_view file, std::string_view name) {
    try {
        for (const Section& section : readElfHeaders(file).sections) {
            if (section.name != name) continue;
            if (!section.hasContents()) break;
            return section.bytes.size();
        }
    } catch (const NotOneImage&) {
    }
    return std::nullopt;
}

}  // namespace qvsignelf
