#include "RewriteCheck.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "ElfReader.h"
#include "MappedFile.h"
#include "SectionNames.h"

namespace qvsignelf {
namespace {

std::string hex(std::uint64_t value) {
    const char* digits = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value % 16]);
        value /= 16;
    } while (value != 0);
    return "0x" + text;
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
std::optional<std::string> findOwnSection(const ElfHeaders& image) {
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

// The section name table, the symbol table and its string table, which
// objcopy writes anew wherever they were.
std::vector<bool> writtenAnew(const ElfHeaders& image) {
    std::vector<bool> anew(image.sections.size(), false);
    if (image.nameTableIndex < anew.size()) anew[image.nameTableIndex] = true;
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        if (image.sections[i].type != SHT_SYMTAB) continue;
        anew[i] = true;
        if (image.sections[i].link < anew.size()) anew[image.sections[i].link] = true;
    }
    return anew;
}

std::vector<FileRange> sorted(std::vector<FileRange> ranges) {
    std::sort(ranges.begin(), ranges.end(),
              [](const FileRange& a, const FileRange& b) { return a.begin < b.begin; });
    return ranges;
}

// The bytes that a header or a section holds.
std::vector<FileRange> heldRanges(const ElfHeaders& image) {
    std::vector<FileRange> held = {image.header, image.programTable, image.sectionTable};
    for (const Section& section : image.sections) {
        if (section.hasContents()) held.push_back(section.bytes);
    }
    return sorted(held);
}

std::uint64_t imageEnd(const ElfHeaders& image) {
    std::uint64_t end = 0;
    for (const FileRange& range : heldRanges(image)) end = std::max(end, range.end);
    for (const Segment& segment : image.segments) end = std::max(end, segment.bytes.end);
    return end;
}

bool liesInSegment(const FileRange& range, const std::vector<Segment>& segments) {
    return std::any_of(segments.begin(), segments.end(), [&range](const Segment& segment) {
        return range.sharesBytesWith(segment.bytes);
    });
}

// Where gaps are cut, so that each lies on one side of every segment border
// and of the padding after every executable segment.
std::vector<std::uint64_t> segmentBorders(const std::vector<Segment>& segments) {
    std::vector<std::uint64_t> borders;
    for (const Segment& segment : segments) {
        borders.insert(borders.end(), {segment.bytes.begin, segment.bytes.end});
        if (segment.isExecutable()) borders.push_back(segment.withAlignmentPadding().end);
    }
    std::sort(borders.begin(), borders.end());
    return borders;
}

// The bytes before `end` that no header or section holds, cut at the segment
// borders.
std::vector<FileRange> gapsBefore(std::uint64_t end, const ElfHeaders& image) {
    const std::vector<std::uint64_t> borders = segmentBorders(image.segments);
    std::vector<FileRange> gaps;
    std::uint64_t reached = 0;
    const auto addUntil = [&](std::uint64_t until) {
        while (reached < until) {
            const auto border = std::upper_bound(borders.begin(), borders.end(), reached);
            const std::uint64_t cut = border == borders.end() ? until : std::min(*border, until);
            gaps.push_back({reached, cut});
            reached = cut;
        }
    };
    for (const FileRange& range : heldRanges(image)) {
        if (range.begin > reached) addUntil(std::min(range.begin, end));
        reached = std::max(reached, range.end);
    }
    if (end > reached) addUntil(end);
    return gaps;
}

// Trap-instruction fill lies after an executable segment, up to its alignment.
bool isPaddingAfterCode(const FileRange& gap, const std::vector<Segment>& segments) {
    return std::any_of(segments.begin(), segments.end(), [&gap](const Segment& segment) {
        return segment.isExecutable() && gap.sharesBytesWith(segment.withAlignmentPadding());
    });
}

// True when every byte repeats one unit of up to 4 bytes, aligned on the file
// offset, as the trap-instruction fill does.
bool repeatsOneUnit(std::string_view bytes, std::uint64_t offset) {
    std::array<int, 4> unit{-1, -1, -1, -1};
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        int& unitByte = unit[(offset + i) % unit.size()];
        const auto byte = static_cast<unsigned char>(bytes[i]);
        if (unitByte < 0) unitByte = byte;
        if (unitByte != byte) return false;
    }
    return true;
}

// The non-zero bytes of a gap outside every segment that are not padding.
std::optional<FileRange> lostBytes(std::string_view file, const FileRange& gap,
                                   const std::vector<Segment>& segments) {
    const std::string_view bytes = file.substr(gap.begin, gap.size());
    const std::size_t first = bytes.find_first_not_of('\0');
    if (first == std::string_view::npos) return std::nullopt;
    if (isPaddingAfterCode(gap, segments) && repeatsOneUnit(bytes, gap.begin)) return std::nullopt;
    return FileRange{gap.begin + first, gap.begin + bytes.find_last_not_of('\0') + 1};
}

std::optional<std::string> findLostBytes(std::string_view file, const ElfHeaders& image) {
    const std::uint64_t end = imageEnd(image);
    // A segment may map more than the file holds; only the file's bytes count.
    for (const FileRange& gap : gapsBefore(std::min<std::uint64_t>(end, file.size()), image)) {
        // What a segment holds, the comparison checks byte for byte.
        if (liesInSegment(gap, image.segments)) continue;
        if (const std::optional<FileRange> lost = lostBytes(file, gap, image.segments)) {
            return "signing would lose " + std::to_string(lost->size()) +
                   " bytes that no section holds, at file offset " + hex(lost->begin);
        }
    }
    if (file.size() > end) {
        return "signing would lose " + std::to_string(file.size() - end) +
               " bytes after the end of the ELF image";
    }
    return std::nullopt;
}

std::optional<std::string> forecast(std::string_view file, const ElfHeaders& image) {
    if (std::optional<std::string> own = findOwnSection(image)) return own;
    return findLostBytes(file, image);
}

std::string change(const std::string& what) { return "signing would change " + what; }

bool locatesSectionTable(const Field& field) {
    const std::string name = field.name;
    return name == "e_shoff" || name == "e_shnum" || name == "e_shstrndx";
}

std::optional<std::string> headerDifference(const ElfHeaders& image, std::string_view original,
                                            std::string_view rewritten) {
    if (original.compare(0, EI_NIDENT, rewritten.substr(0, EI_NIDENT)) != 0) {
        return change("the ELF header field e_ident");
    }
    for (const Field& field : kHeaderFields) {
        if (locatesSectionTable(field)) continue;
        if (image.field(original, 0, field) != image.field(rewritten, 0, field)) {
            return change(std::string("the ELF header field ") + field.name);
        }
    }
    return std::nullopt;
}

// The loader fills a loadable segment's memory past its file bytes with
// zeros, so objcopy's cut of a segment to its sections changes nothing that a
// program sees when the bytes cut off are zeros (Go's linker ends its data
// segment so).
bool cutsOnlyZeros(const Segment& segment, std::string_view original, std::uint64_t fileSize) {
    if (!segment.isLoaded() || fileSize > segment.bytes.size() ||
        segment.bytes.end > original.size()) {
        return false;
    }
    const std::string_view cut =
        original.substr(segment.bytes.begin + fileSize, segment.bytes.size() - fileSize);
    return std::all_of(cut.begin(), cut.end(), [](char byte) { return byte == 0; });
}

std::optional<std::string> programTableDifference(const ElfHeaders& image,
                                                  std::string_view original,
                                                  std::string_view rewritten) {
    const std::uint64_t entrySize =
        image.segments.empty() ? 0 : image.programTable.size() / image.segments.size();
    const std::uint64_t fieldsSize = image.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const std::uint64_t base = image.programTable.begin + i * entrySize;
        for (const Field& field : kSegmentFields) {
            const std::uint64_t after = image.field(rewritten, base, field);
            if (image.field(original, base, field) == after) continue;
            const bool zerosCut = std::strcmp(field.name, "p_filesz") == 0 &&
                                  cutsOnlyZeros(image.segments[i], original, after);
            if (!zerosCut) {
                return change("program header " + std::to_string(i) + " field " + field.name);
            }
        }
        // Bytes of an entry longer than its fields.
        if (entrySize > fieldsSize &&
            original.substr(base + fieldsSize, entrySize - fieldsSize) !=
                rewritten.substr(base + fieldsSize, entrySize - fieldsSize)) {
            return change("the program header table");
        }
    }
    return std::nullopt;
}

// The bytes of the original that the rewrite may change where a segment
// holds them: the fields that locate the section header table, the table,
// and the sections written anew; and the program header table, which is
// compared field by field before.
std::vector<FileRange> mayChange(const ElfHeaders& image) {
    std::vector<FileRange> ranges = {image.sectionTable, image.programTable};
    for (const Field& field : kHeaderFields) {
        if (!locatesSectionTable(field)) continue;
        const std::uint64_t offset = image.fieldOffset(field);
        ranges.push_back({offset, offset + image.fieldWidth(field)});
    }
    const std::vector<bool> anew = writtenAnew(image);
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        if (anew[i] && image.sections[i].hasContents()) ranges.push_back(image.sections[i].bytes);
    }
    return sorted(ranges);
}

// The first offset in the range where the two files differ.
std::optional<std::uint64_t> firstDifference(std::string_view original, std::string_view rewritten,
                                             const FileRange& range) {
    if (range.end > rewritten.size()) return std::min<std::uint64_t>(range.begin, rewritten.size());
    const char* a = original.data() + range.begin;
    const char* b = rewritten.data() + range.begin;
    if (std::memcmp(a, b, range.size()) == 0) return std::nullopt;
    return range.begin + (std::mismatch(a, a + range.size(), b).first - a);
}

std::optional<std::uint64_t> firstSegmentDifference(std::string_view original,
                                                    std::string_view rewritten,
                                                    const FileRange& segment,
                                                    const std::vector<FileRange>& exempt) {
    std::uint64_t from = segment.begin;
    for (const FileRange& skip : exempt) {
        if (skip.end <= from || skip.begin >= segment.end) continue;
        if (skip.begin > from) {
            if (auto at = firstDifference(original, rewritten, {from, skip.begin})) return at;
        }
        from = std::max(from, skip.end);
    }
    if (from >= segment.end) return std::nullopt;
    return firstDifference(original, rewritten, {from, segment.end});
}

// Compares what each segment holds in both files; a segment cut to its
// sections holds fewer bytes in the rewrite, and the bytes cut off were found
// to be zeros before.
std::optional<std::string> segmentDifference(const ElfHeaders& image, const ElfHeaders& rewrite,
                                             std::string_view original,
                                             std::string_view rewritten) {
    const std::vector<FileRange> exempt = mayChange(image);
    for (std::size_t i = 0; i < image.segments.size() && i < rewrite.segments.size(); ++i) {
        const FileRange bytes = image.segments[i].bytes;
        const FileRange inFile{
            bytes.begin,
            std::min<std::uint64_t>({bytes.end, original.size(), rewrite.segments[i].bytes.end})};
        if (inFile.begin >= inFile.end) continue;
        if (const auto at = firstSegmentDifference(original, rewritten, inFile, exempt)) {
            return change("segment " + std::to_string(i) + " at file offset " + hex(*at));
        }
    }
    return std::nullopt;
}

// The rewritten section that stands for the original one: the one with the
// same name, as many times over.
// Section 0 is no section.
const Section* counterpart(const std::vector<Section>& sections, const std::string& name,
                           std::size_t occurrence) {
    for (std::size_t i = 1; i < sections.size(); ++i) {
        if (sections[i].name == name && occurrence-- == 0) return &sections[i];
    }
    return nullptr;
}

// A section whose bytes stayed where a segment holds them was compared with
// the segment.
bool comparedWithSegment(const Section& before, const Section& after,
                         const std::vector<Segment>& segments) {
    return before.bytes.begin == after.bytes.begin &&
           std::any_of(segments.begin(), segments.end(), [&before](const Segment& segment) {
               return segment.bytes.begin <= before.bytes.begin &&
                      before.bytes.end <= segment.bytes.end;
           });
}

// SHF_INFO_LINK only says how to read sh_info, which objcopy renumbers
// anyway; it sets the flag on relocation sections that lack it.
std::optional<std::string> sectionDifference(const Section& before, const Section& after, bool anew,
                                             const ElfHeaders& image, std::string_view original,
                                             std::string_view rewritten) {
    const std::string name = "section " + before.name + ": its ";
    if (before.type != after.type) return change(name + "type");
    if ((before.flags ^ after.flags) & ~std::uint64_t{SHF_INFO_LINK}) return change(name + "flags");
    if (before.address != after.address) return change(name + "address");
    if (anew) return std::nullopt;
    if (before.bytes.size() != after.bytes.size()) return change(name + "size");
    if (!before.hasContents() || comparedWithSegment(before, after, image.segments)) {
        return std::nullopt;
    }
    if (original.substr(before.bytes.begin, before.bytes.size()) !=
        rewritten.substr(after.bytes.begin, after.bytes.size())) {
        return change(name + "contents");
    }
    return std::nullopt;
}

std::optional<std::string> sectionsDifference(const ElfHeaders& image, const ElfHeaders& rewrite,
                                              std::string_view original,
                                              std::string_view rewritten) {
    const std::vector<bool> anew = writtenAnew(image);
    std::vector<std::string> seen;
    for (std::size_t i = 1; i < image.sections.size(); ++i) {
        const Section& before = image.sections[i];
        // What the forecast passed with a signature name is an earlier
        // signing's, which the first rewrite removes.
        if (isSignatureSectionName(before.name)) continue;
        const std::size_t occurrence =
            static_cast<std::size_t>(std::count(seen.begin(), seen.end(), before.name));
        seen.push_back(before.name);
        const Section* after = counterpart(rewrite.sections, before.name, occurrence);
        if (after == nullptr) return change("section " + before.name + ": it is gone");
        if (auto difference =
                sectionDifference(before, *after, anew[i], image, original, rewritten)) {
            return difference;
        }
    }
    return std::nullopt;
}

std::optional<std::string> compare(const ElfHeaders& image, std::string_view original,
                                   std::string_view rewritten) {
    try {
        const ElfHeaders rewrite = readElfHeaders(rewritten);
        if (rewrite.is64 != image.is64 || rewrite.bigEndian != image.bigEndian) {
            return change("the ELF header field e_ident");
        }
        if (auto difference = headerDifference(image, original, rewritten)) return difference;
        if (auto difference = programTableDifference(image, original, rewritten)) return difference;
        if (auto difference = segmentDifference(image, rewrite, original, rewritten)) {
            return difference;
        }
        return sectionsDifference(image, rewrite, original, rewritten);
    } catch (const NotOneImage&) {
        return change("the file into one that is not one ELF image");
    }
}

}  // namespace

std::optional<std::string> signingLoss(std::string_view original) {
    try {
        return forecast(original, readElfHeaders(original));
    } catch (const NotOneImage&) {
        return std::nullopt;
    }
}

std::optional<std::string> rewriteDifference(std::string_view original,
                                             std::string_view rewritten) {
    ElfHeaders image;
    try {
        image = readElfHeaders(original);
    } catch (const NotOneImage&) {
        // objcopy judged the original itself, and rewrote it.
        return std::nullopt;
    }
    if (std::optional<std::string> loss = forecast(original, image)) return loss;
    return compare(image, original, rewritten);
}

void refuseLossySigning(int fd, const std::string& path) {
    const MappedFile file(fd, path);
    if (const std::optional<std::string> loss = signingLoss(file.bytes())) {
        throw std::runtime_error(*loss);
    }
}

void refuseUnfaithfulRewrite(int originalFd, int rewrittenFd, const std::string& path) {
    const MappedFile original(originalFd, path);
    const MappedFile rewritten(rewrittenFd, path);
    if (const std::optional<std::string> difference =
            rewriteDifference(original.bytes(), rewritten.bytes())) {
        throw std::runtime_error(*difference);
    }
}

}  // namespace qvsignelf
