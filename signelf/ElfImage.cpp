#include "ElfImage.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "Sections.h"

namespace qvsignelf {
namespace {

// Bytes [begin, end) of the file.
struct FileRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;

    bool sharesBytesWith(const FileRange& other) const {
        return begin < other.end && other.begin < end;
    }
};

// The file is not one ELF image that its headers describe: objcopy judges it.
struct NotOneImage {};

// Reads ranges of the open file, which the headers name and so must hold.
class FileBytes {
  public:
    explicit FileBytes(int fd) : fd_(fd) {
        struct stat status {};
        if (fstat(fd, &status) != 0) throwReadError();
        if (!S_ISREG(status.st_mode)) throw NotOneImage{};
        size_ = static_cast<std::uint64_t>(status.st_size);
    }

    std::uint64_t size() const { return size_; }

    std::string read(const FileRange& range) const {
        if (range.begin > range.end || range.end > size_) throw NotOneImage{};
        std::string bytes(range.end - range.begin, '\0');
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t count = pread(fd_, &bytes[done], bytes.size() - done,
                                        static_cast<off_t>(range.begin + done));
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) throwReadError();
            if (count == 0) throw NotOneImage{};
            done += static_cast<std::size_t>(count);
        }
        return bytes;
    }

  private:
    // A file that cannot be read is no file to sign: the check must not pass
    // it as one that objcopy judges.
    [[noreturn]] static void throwReadError() {
        throw std::system_error(errno, std::generic_category(), "reading the file to sign");
    }

    int fd_;
    std::uint64_t size_ = 0;
};

// Where a field of an ELF structure lies, in the 32-bit and in the 64-bit class.
struct Field {
    std::size_t offset32;
    std::size_t width32;
    std::size_t offset64;
    std::size_t width64;
};

namespace field {
const Field kProgramTableOffset{28, 4, 32, 8};
const Field kSectionTableOffset{32, 4, 40, 8};
const Field kHeaderSize{40, 2, 52, 2};
const Field kProgramEntrySize{42, 2, 54, 2};
const Field kProgramCount{44, 2, 56, 2};
const Field kSectionEntrySize{46, 2, 58, 2};
const Field kSectionCount{48, 2, 60, 2};
const Field kNameTableIndex{50, 2, 62, 2};

const Field kSegmentType{0, 4, 0, 4};
const Field kSegmentOffset{4, 4, 8, 8};
const Field kSegmentFileSize{16, 4, 32, 8};
const Field kSegmentFlags{24, 4, 4, 4};
const Field kSegmentAlign{28, 4, 48, 8};

const Field kSectionName{0, 4, 0, 4};
const Field kSectionType{4, 4, 4, 4};
const Field kSectionFlags{8, 4, 8, 8};
const Field kSectionOffset{16, 4, 24, 8};
const Field kSectionSize{20, 4, 32, 8};
const Field kSectionLink{24, 4, 40, 4};
const Field kSectionInfo{28, 4, 44, 4};
}  // namespace field

// Reads fields in the file's class and byte order.
class Decoder {
  public:
    Decoder(bool is64, bool bigEndian) : is64_(is64), bigEndian_(bigEndian) {}

    std::uint64_t operator()(const std::string& bytes, std::uint64_t base,
                             const Field& where) const {
        const std::uint64_t offset = base + (is64_ ? where.offset64 : where.offset32);
        const std::size_t width = is64_ ? where.width64 : where.width32;
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t index = bigEndian_ ? i : width - 1 - i;
            value = value << 8 | static_cast<unsigned char>(bytes.at(offset + index));
        }
        return value;
    }

    std::uint64_t headerSize() const { return is64_ ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr); }
    std::uint64_t segmentEntrySize() const {
        return is64_ ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    }
    std::uint64_t sectionEntrySize() const {
        return is64_ ? sizeof(Elf64_Shdr) : sizeof(Elf32_Shdr);
    }

  private:
    bool is64_;
    bool bigEndian_;
};

struct Segment {
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    FileRange bytes;
    std::uint64_t align = 0;

    bool isLoaded() const { return type == PT_LOAD; }
    bool isExecutable() const { return isLoaded() && (flags & PF_X) != 0; }
    // The segment and the rest of its last aligned block, which linkers fill
    // with trap instructions after executable code.
    FileRange withAlignmentPadding() const {
        const std::uint64_t unit = std::max<std::uint64_t>(align, 1);
        return {bytes.begin, (bytes.end + unit - 1) / unit * unit};
    }
};

struct Section {
    std::string name;
    std::uint64_t type = 0;
    std::uint64_t flags = 0;
    FileRange bytes;
    std::uint64_t link = 0;

    // NULL and NOBITS sections hold no bytes of the file, whatever their
    // offset and size say; under extended numbering the size of section 0 is
    // the section count.
    bool hasContents() const {
        return type != SHT_NULL && type != SHT_NOBITS && bytes.end > bytes.begin;
    }
    bool isLoaded() const { return (flags & SHF_ALLOC) != 0; }
};

struct Image {
    // The ELF header and the program and section header tables.
    std::vector<FileRange> headers;
    std::vector<Segment> segments;
    std::vector<Section> sections;
    std::uint64_t nameTableIndex = 0;
};

// A header table: where it starts, how long each entry is, how many there are.
struct Table {
    std::uint64_t offset = 0;
    std::uint64_t entrySize = 0;
    std::uint64_t count = 0;

    // The table's bytes, refused when its entries are too short or it does not
    // fit the file.
    FileRange range(std::uint64_t minimumEntrySize, std::uint64_t fileSize) const {
        if (count == 0) return {};
        if (entrySize < minimumEntrySize || count > fileSize / entrySize) throw NotOneImage{};
        return {offset, offset + count * entrySize};
    }
    std::uint64_t entry(std::uint64_t index) const { return offset + index * entrySize; }
};

Decoder readIdentification(const FileBytes& file) {
    if (file.size() < EI_NIDENT) throw NotOneImage{};
    const std::string ident = file.read({0, EI_NIDENT});
    const auto fileClass = static_cast<unsigned char>(ident[EI_CLASS]);
    const auto byteOrder = static_cast<unsigned char>(ident[EI_DATA]);
    if (ident.compare(0, SELFMAG, ELFMAG) != 0 ||
        (fileClass != ELFCLASS32 && fileClass != ELFCLASS64) ||
        (byteOrder != ELFDATA2LSB && byteOrder != ELFDATA2MSB)) {
        throw NotOneImage{};
    }
    return Decoder(fileClass == ELFCLASS64, byteOrder == ELFDATA2MSB);
}

std::vector<Segment> readSegments(const FileBytes& file, const Decoder& decode,
                                  const Table& table) {
    const FileRange range = table.range(decode.segmentEntrySize(), file.size());
    const std::string bytes = file.read(range);
    std::vector<Segment> segments;
    for (std::uint64_t i = 0; i < table.count; ++i) {
        const std::uint64_t base = table.entry(i) - range.begin;
        const std::uint64_t offset = decode(bytes, base, field::kSegmentOffset);
        segments.push_back({decode(bytes, base, field::kSegmentType),
                            decode(bytes, base, field::kSegmentFlags),
                            {offset, offset + decode(bytes, base, field::kSegmentFileSize)},
                            decode(bytes, base, field::kSegmentAlign)});
    }
    return segments;
}

// The name at that index of the name table; empty when it lies outside it.
std::string nameAt(const std::string& names, std::uint64_t index) {
    if (index >= names.size()) return {};
    return names.substr(index, names.find('\0', index) - index);
}

std::vector<Section> readSections(const FileBytes& file, const Decoder& decode, const Table& table,
                                  std::uint64_t nameTableIndex) {
    const FileRange range = table.range(decode.sectionEntrySize(), file.size());
    const std::string bytes = file.read(range);
    std::vector<Section> sections;
    std::vector<std::uint64_t> nameIndexes;
    for (std::uint64_t i = 0; i < table.count; ++i) {
        const std::uint64_t base = table.entry(i) - range.begin;
        const std::uint64_t offset = decode(bytes, base, field::kSectionOffset);
        Section section{{},
                        decode(bytes, base, field::kSectionType),
                        decode(bytes, base, field::kSectionFlags),
                        {offset, offset + decode(bytes, base, field::kSectionSize)},
                        decode(bytes, base, field::kSectionLink)};
        if (section.hasContents() && section.bytes.end > file.size()) throw NotOneImage{};
        sections.push_back(section);
        nameIndexes.push_back(decode(bytes, base, field::kSectionName));
    }
    if (nameTableIndex < sections.size() && sections[nameTableIndex].hasContents()) {
        const std::string names = file.read(sections[nameTableIndex].bytes);
        for (std::size_t i = 0; i < sections.size(); ++i) {
            sections[i].name = nameAt(names, nameIndexes[i]);
        }
    }
    return sections;
}

// The headers of the file, read from the file itself: only real header table
// entries become segments and sections.
Image readImage(const FileBytes& file) {
    const Decoder decode = readIdentification(file);
    const std::string header = file.read({0, decode.headerSize()});
    Table programs{decode(header, 0, field::kProgramTableOffset),
                   decode(header, 0, field::kProgramEntrySize),
                   decode(header, 0, field::kProgramCount)};
    Table sections{decode(header, 0, field::kSectionTableOffset),
                   decode(header, 0, field::kSectionEntrySize),
                   decode(header, 0, field::kSectionCount)};
    std::uint64_t nameTableIndex = decode(header, 0, field::kNameTableIndex);
    // objcopy refuses a file without sections itself.
    if (sections.offset == 0) throw NotOneImage{};
    // Extended numbering: the real counts and index are kept in section 0.
    const std::string first =
        file.read({sections.offset, sections.offset + decode.sectionEntrySize()});
    if (sections.count == 0) sections.count = decode(first, 0, field::kSectionSize);
    if (programs.count == PN_XNUM) programs.count = decode(first, 0, field::kSectionInfo);
    if (nameTableIndex == SHN_XINDEX) nameTableIndex = decode(first, 0, field::kSectionLink);

    Image image;
    image.headers = {{0, decode(header, 0, field::kHeaderSize)},
                     programs.range(decode.segmentEntrySize(), file.size()),
                     sections.range(decode.sectionEntrySize(), file.size())};
    image.segments = readSegments(file, decode, programs);
    image.sections = readSections(file, decode, sections, nameTableIndex);
    image.nameTableIndex = nameTableIndex;
    return image;
}

bool isSignatureSectionName(const std::string& name) {
    return std::any_of(section::kAll.begin(), section::kAll.end(),
                       [&name](const char* signatureName) { return name == signatureName; });
}

// Signing writes its sections as PROGBITS, never loaded, written or run,
// outside every segment.
bool isWrittenBySigning(const Section& section, const std::vector<Segment>& segments) {
    const std::uint64_t runtimeFlags = SHF_ALLOC | SHF_WRITE | SHF_EXECINSTR;
    if (section.type != SHT_PROGBITS || (section.flags & runtimeFlags) != 0) return false;
    return std::none_of(segments.begin(), segments.end(), [&section](const Segment& segment) {
        return section.bytes.sharesBytesWith(segment.bytes);
    });
}

std::string ownSectionLoss(const std::string& name) {
    return "signing would lose its own section " + name;
}

// The sections with a signature name are an earlier signing's when each is
// shaped as signing writes it, none is repeated, and .signature and
// .certificate are both there; otherwise the file's own.
std::optional<std::string> findOwnSection(const Image& image) {
    std::vector<std::string> seen;
    for (const Section& section : image.sections) {
        if (!isSignatureSectionName(section.name)) continue;
        const bool repeated = std::find(seen.begin(), seen.end(), section.name) != seen.end();
        if (repeated || !isWrittenBySigning(section, image.segments)) {
            return ownSectionLoss(section.name);
        }
        seen.push_back(section.name);
    }
    const auto has = [&seen](const char* name) {
        return std::find(seen.begin(), seen.end(), name) != seen.end();
    };
    if (seen.empty() || (has(section::kSignature) && has(section::kCertificate))) {
        return std::nullopt;
    }
    return ownSectionLoss(seen.front());
}

// The section name table, the symbol tables and their string tables are
// written anew by objcopy, wherever they were.
std::vector<bool> writtenAnew(const Image& image) {
    std::vector<bool> anew(image.sections.size(), false);
    if (image.nameTableIndex < anew.size()) anew[image.nameTableIndex] = true;
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        const Section& section = image.sections[i];
        if (section.type != SHT_SYMTAB) continue;
        anew[i] = true;
        if (section.link < anew.size()) anew[section.link] = true;
    }
    return anew;
}

bool liesInLoadedSegment(const FileRange& range, const std::vector<Segment>& segments) {
    return std::any_of(segments.begin(), segments.end(), [&range](const Segment& segment) {
        return segment.isLoaded() && range.sharesBytesWith(segment.bytes);
    });
}

// The bytes that the rewrite keeps where they are: the headers and the
// sections' contents, except that of a non-loaded section in a loadable
// segment, which objcopy moves out and leaves zeros in its place.
std::vector<FileRange> keptRanges(const Image& image) {
    std::vector<FileRange> kept = image.headers;
    const std::vector<bool> anew = writtenAnew(image);
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        const Section& section = image.sections[i];
        if (!section.hasContents()) continue;
        if (section.isLoaded() || anew[i] || !liesInLoadedSegment(section.bytes, image.segments)) {
            kept.push_back(section.bytes);
        }
    }
    std::sort(kept.begin(), kept.end(),
              [](const FileRange& a, const FileRange& b) { return a.begin < b.begin; });
    return kept;
}

std::uint64_t imageEnd(const Image& image) {
    std::uint64_t end = 0;
    for (const FileRange& table : image.headers) end = std::max(end, table.end);
    for (const Section& section : image.sections) {
        if (section.hasContents()) end = std::max(end, section.bytes.end);
    }
    for (const Segment& segment : image.segments) end = std::max(end, segment.bytes.end);
    return end;
}

// A stretch of bytes that the rewrite does not keep, lying wholly inside one
// loadable segment or outside all of them.
struct Gap {
    FileRange bytes;
    bool loaded = false;
    // Trap-instruction fill is padding here: inside an executable segment, or
    // after one up to its alignment outside every loadable segment.
    bool fillable = false;
};

// Where gaps are cut, so that each lies on one side of every segment border.
std::vector<std::uint64_t> segmentBorders(const std::vector<Segment>& segments) {
    std::vector<std::uint64_t> borders;
    for (const Segment& segment : segments) {
        if (!segment.isLoaded()) continue;
        borders.insert(borders.end(), {segment.bytes.begin, segment.bytes.end});
        if (segment.isExecutable()) borders.push_back(segment.withAlignmentPadding().end);
    }
    std::sort(borders.begin(), borders.end());
    return borders;
}

Gap describeGap(const FileRange& bytes, const std::vector<Segment>& segments) {
    Gap gap{bytes, liesInLoadedSegment(bytes, segments), false};
    for (const Segment& segment : segments) {
        if (!segment.isExecutable()) continue;
        const bool inSegment = bytes.sharesBytesWith(segment.bytes);
        const bool inPadding = !gap.loaded && bytes.sharesBytesWith(segment.withAlignmentPadding());
        gap.fillable = gap.fillable || inSegment || inPadding;
    }
    return gap;
}

// The bytes before `end` that no kept range holds, cut at the segment borders.
std::vector<Gap> gapsBefore(std::uint64_t end, const Image& image) {
    const std::vector<std::uint64_t> borders = segmentBorders(image.segments);
    std::vector<Gap> gaps;
    std::uint64_t reached = 0;
    const auto addUntil = [&](std::uint64_t until) {
        while (reached < until) {
            const auto border = std::upper_bound(borders.begin(), borders.end(), reached);
            const std::uint64_t cut = border == borders.end() ? until : std::min(*border, until);
            gaps.push_back(describeGap({reached, cut}, image.segments));
            reached = cut;
        }
    };
    for (const FileRange& range : keptRanges(image)) {
        if (range.begin > reached) addUntil(std::min(range.begin, end));
        reached = std::max(reached, range.end);
    }
    if (end > reached) addUntil(end);
    return gaps;
}

// What a scan of a gap found: its non-zero bytes, and whether all its bytes
// repeat one unit of up to 4 bytes, aligned on the file offset, as the
// trap-instruction fill does.
class GapScan {
  public:
    void add(std::uint64_t offset, const std::string& bytes) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const auto byte = static_cast<unsigned char>(bytes[i]);
            const std::uint64_t at = offset + i;
            int& unitByte = unit_[at % unit_.size()];
            if (unitByte < 0) unitByte = byte;
            repeatsUnit_ = repeatsUnit_ && unitByte == byte;
            if (byte == 0) continue;
            if (!firstNonZero_) firstNonZero_ = at;
            lastNonZero_ = at;
        }
    }

    // The bytes from the first non-zero one to the last; none when the gap
    // is padding.
    std::optional<FileRange> lost(bool fillable) const {
        if (!firstNonZero_ || (fillable && repeatsUnit_)) return std::nullopt;
        return FileRange{*firstNonZero_, lastNonZero_ + 1};
    }

  private:
    std::array<int, 4> unit_{-1, -1, -1, -1};
    bool repeatsUnit_ = true;
    std::optional<std::uint64_t> firstNonZero_;
    std::uint64_t lastNonZero_ = 0;
};

std::optional<FileRange> lostBytes(const FileBytes& file, const Gap& gap) {
    const std::uint64_t chunk = 1 << 16;
    GapScan scan;
    for (std::uint64_t offset = gap.bytes.begin; offset < gap.bytes.end; offset += chunk) {
        scan.add(offset, file.read({offset, std::min(offset + chunk, gap.bytes.end)}));
    }
    return scan.lost(gap.fillable);
}

std::string hex(std::uint64_t value) {
    const char* digits = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + text;
}

std::string gapLoss(const FileRange& lost, bool loaded) {
    return "signing would lose " + std::to_string(lost.end - lost.begin) + " bytes " +
           (loaded ? "of a loaded segment that no loaded section holds" : "that no section holds") +
           ", at file offset " + hex(lost.begin);
}

std::optional<std::string> findLostBytes(const FileBytes& file, const Image& image) {
    const std::uint64_t end = imageEnd(image);
    // A segment may map more than the file holds; only the file's bytes count.
    for (const Gap& gap : gapsBefore(std::min(end, file.size()), image)) {
        if (const std::optional<FileRange> lost = lostBytes(file, gap)) {
            return gapLoss(*lost, gap.loaded);
        }
    }
    if (file.size() > end) {
        return "signing would lose " + std::to_string(file.size() - end) +
               " bytes after the end of the ELF image";
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> signingLoss(int fd) {
    try {
        const FileBytes file(fd);
        const Image image = readImage(file);
        if (std::optional<std::string> own = findOwnSection(image)) return own;
        return findLostBytes(file, image);
    } catch (const NotOneImage&) {
        return std::nullopt;
    }
}

std::optional<std::uint64_t> sectionContentSize(int fd, const std::string& name) {
    try {
        const FileBytes file(fd);
        for (const Section& section : readImage(file).sections) {
            if (section.name != name) continue;
            if (!section.hasContents()) break;
            return section.bytes.end - section.bytes.begin;
        }
    } catch (const NotOneImage&) {
    }
    return std::nullopt;
}

void refuseLossySigning(int fd) {
    if (const std::optional<std::string> loss = signingLoss(fd)) {
        throw std::runtime_error(*loss);
    }
}

}  // namespace qvsignelf
