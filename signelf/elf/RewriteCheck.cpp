#include "RewriteCheck.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

#include "AdvisedError.h"
#include "ElfReader.h"
#include "FileBytes.h"
#include "OpenFile.h"
#include "SectionNames.h"

namespace qvsignelf {

namespace {

// The line after a refused change of the program header table.
const char* const kLoadedLayoutAdvice =
    "This file cannot be signed without changing what is loaded: objcopy, which signing "
    "rewrites it with, would lay out its segments otherwise. A build with another linker, "
    "or with other link options, may sign.";

const char* const kNoSectionTable = "signing needs the section header table, and the file has none";

// A refusal, and whether it is a change of the program header table.
struct Refusal {
    std::string text;
    bool ofLayout = false;
};

// The pieces in which the checks read a file and then give its pages back.
constexpr std::uint64_t kWindow = std::uint64_t{1} << 20;

// The smallest page that a kernel maps a loadable segment by.
constexpr std::uint64_t kSmallestPage = 4096;

// Reads the range window by window (cut at the multiples of kWindow, so that
// whole pages go back), giving back each window once `read` has seen it;
// stops at the first window for which `read` returns true, and returns true
// then.
bool readWindows(const FileBytes& file, const FileRange& range,
                 const std::function<bool(std::string_view, std::uint64_t)>& read) {
    for (std::uint64_t at = range.begin; at < range.end;) {
        const std::uint64_t next = std::min(range.end, (at / kWindow + 1) * kWindow);
        const bool stop = read(file.bytes().substr(at, next - at), at);
        file.release(at, next - at);
        if (stop) return true;
        at = next;
    }
    return false;
}

// The first and the last non-zero byte of a range inside the file.
std::optional<FileRange> nonZeroSpan(const FileBytes& file, const FileRange& range) {
    std::optional<FileRange> span;
    readWindows(file, range, [&span](std::string_view bytes, std::uint64_t offset) {
        const std::size_t first = bytes.find_first_not_of('\0');
        if (first == std::string_view::npos) return false;
        if (!span) span = FileRange{offset + first, 0};
        span->end = offset + bytes.find_last_not_of('\0') + 1;
        return false;
    });
    return span;
}

// The original offset of the first byte of the range that differs in the
// rewrite, where it starts at rewrittenBegin; a rewrite that ends early
// differs at its end.
std::optional<std::uint64_t> firstDifference(const FileBytes& original, const FileRange& range,
                                             const FileBytes& rewritten,
                                             std::uint64_t rewrittenBegin) {
    const std::uint64_t held =
        rewrittenBegin >= rewritten.bytes().size()
            ? 0
            : std::min(range.size(), rewritten.bytes().size() - rewrittenBegin);
    std::optional<std::uint64_t> at;
    readWindows(original, {range.begin, range.begin + held},
                [&](std::string_view bytes, std::uint64_t offset) {
                    const std::uint64_t there = rewrittenBegin + (offset - range.begin);
                    const std::string_view other = rewritten.bytes().substr(there, bytes.size());
                    const bool same = std::memcmp(bytes.data(), other.data(), bytes.size()) == 0;
                    if (!same) {
                        at = offset +
                             (std::mismatch(bytes.begin(), bytes.end(), other.begin()).first -
                              bytes.begin());
                    }
                    rewritten.release(there, bytes.size());
                    return !same;
                });
    if (!at && held < range.size()) at = range.begin + held;
    return at;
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

// The section name table, the symbol table and its string table, whose
// section headers objcopy writes anew.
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

// The trap instruction that lld fills the rest of an executable segment's
// last aligned block with, by architecture, as its value in the file's byte
// order. GNU ld and gold leave zeros there on every architecture, and so does
// lld on the others (AArch64, RISC-V among them).
struct TrapFill {
    std::uint64_t machine;
    std::uint32_t instruction;
};
constexpr TrapFill kTrapFills[] = {{EM_386, 0xcccccccc},   {EM_X86_64, 0xcccccccc},
                                   {EM_ARM, 0xd4d4d4d4},   {EM_PPC, 0x7fe00008},
                                   {EM_PPC64, 0x7fe00008}, {EM_MIPS, 0x04170001}};

// The 4 bytes of the fill as the file holds them; none for an architecture
// whose linkers pad with zeros only.
std::optional<std::array<unsigned char, 4>> trapFillOf(const ElfHeaders& image) {
    for (const TrapFill& fill : kTrapFills) {
        if (fill.machine != image.machine) continue;
        std::array<unsigned char, 4> unit{};
        for (std::size_t i = 0; i < unit.size(); ++i) {
            const std::size_t shift = 8 * (image.bigEndian ? unit.size() - 1 - i : i);
            unit[i] = static_cast<unsigned char>(fill.instruction >> shift & 0xff);
        }
        return unit;
    }
    return std::nullopt;
}

// True when every byte is the fill's, which lld writes in units aligned on
// the file offset.
bool isTrapFill(const FileBytes& file, const FileRange& range, const ElfHeaders& image) {
    const std::optional<std::array<unsigned char, 4>> unit = trapFillOf(image);
    if (!unit) return false;
    const auto differs = [&unit](std::string_view bytes, std::uint64_t offset) {
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const unsigned char expected = (*unit)[(offset + i) % unit->size()];
            if (static_cast<unsigned char>(bytes[i]) != expected) return true;
        }
        return false;
    };
    return !readWindows(file, range, differs);
}

// The non-zero bytes of a gap outside every segment that are not padding.
std::optional<FileRange> lostBytes(const FileBytes& file, const FileRange& gap,
                                   const ElfHeaders& image) {
    const std::optional<FileRange> nonZero = nonZeroSpan(file, gap);
    if (!nonZero) return std::nullopt;
    if (isPaddingAfterCode(gap, image.segments) && isTrapFill(file, gap, image)) {
        return std::nullopt;
    }
    return nonZero;
}

std::optional<std::string> findLostBytes(const FileBytes& file, const ElfHeaders& image) {
    const std::uint64_t size = file.bytes().size();
    const std::uint64_t end = imageEnd(image);
    // A segment may map more than the file holds; only the file's bytes count.
    for (const FileRange& gap : gapsBefore(std::min(end, size), image)) {
        // What a segment holds, the comparison checks byte for byte.
        if (liesInSegment(gap, image.segments)) continue;
        if (const std::optional<FileRange> lost = lostBytes(file, gap, image)) {
            return "signing would lose " + std::to_string(lost->size()) +
                   " bytes that no section holds, at file offset " + hex(lost->begin);
        }
    }
    if (size > end && nonZeroSpan(file, {end, size})) {
        return "signing would lose " + std::to_string(size - end) +
               " bytes after the end of the ELF image";
    }
    return std::nullopt;
}

std::optional<std::string> forecast(const FileBytes& file, const ElfHeaders& image) {
    if (std::optional<std::string> own = findOwnSection(image)) return own;
    return findLostBytes(file, image);
}

Refusal change(const std::string& what, bool ofLayout = false) {
    return {"signing would change " + what, ofLayout};
}

bool locatesSectionTable(const Field& field) {
    const std::string name = field.name;
    return name == "e_shoff" || name == "e_shnum" || name == "e_shstrndx";
}

std::optional<Refusal> headerDifference(const ElfHeaders& image, std::string_view original,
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

// True when the range shares a byte with a section other than the one at
// index `except`.
bool overlapsASection(const ElfHeaders& image, const FileRange& range, std::size_t except) {
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        const Section& section = image.sections[i];
        if (i != except && section.hasContents() && section.bytes.sharesBytesWith(range)) {
            return true;
        }
    }
    return false;
}

// The original's section header table and section name table, which objcopy
// writes anew at the end of the file, leaving zeros where a segment held them
// (Go's linker maps both); each only where no other section overlaps it.
std::vector<FileRange> rewrittenTables(const ElfHeaders& image) {
    std::vector<FileRange> tables;
    if (!overlapsASection(image, image.sectionTable, image.sections.size())) {
        tables.push_back(image.sectionTable);
    }
    const std::size_t names = image.nameTableIndex;
    if (names < image.sections.size() && image.sections[names].hasContents() &&
        !overlapsASection(image, image.sections[names].bytes, names)) {
        tables.push_back(image.sections[names].bytes);
    }
    return sorted(tables);
}

// The bytes of the range outside the ranges (sorted), piece by piece.
std::vector<FileRange> outside(const FileRange& range, const std::vector<FileRange>& ranges) {
    std::vector<FileRange> pieces;
    std::uint64_t from = range.begin;
    for (const FileRange& skip : ranges) {
        if (skip.end <= from || skip.begin >= range.end) continue;
        if (skip.begin > from) pieces.push_back({from, skip.begin});
        from = std::max(from, skip.end);
    }
    if (from < range.end) pieces.push_back({from, range.end});
    return pieces;
}

// The loader fills a loadable segment's memory past its file bytes with
// zeros, so objcopy's cut of a segment to its sections changes nothing that a
// program sees when the bytes cut off are zeros (Go's linker ends its data
// segment so), and only the rewritten tables where they are those.
bool cutsOnlyZerosOrTables(const FileBytes& original, const FileRange& cut,
                           const std::vector<FileRange>& tables) {
    const std::vector<FileRange> pieces = outside(cut, tables);
    return std::none_of(pieces.begin(), pieces.end(), [&original](const FileRange& piece) {
        return nonZeroSpan(original, piece).has_value();
    });
}

// A loadable segment's p_filesz cut over zeros or the rewritten tables.
bool isHarmlessCut(const ElfHeaders& image, const Segment& segment, std::uint64_t fileSize,
                   const FileBytes& original) {
    if (!segment.isLoaded() || fileSize >= segment.bytes.size()) return false;
    const FileRange cut{segment.bytes.begin + fileSize, segment.bytes.end};
    return cutsOnlyZerosOrTables(original, cut, rewrittenTables(image));
}

// Loaders protect the memory from p_vaddr to p_vaddr + p_memsz of
// PT_GNU_RELRO and never read its p_filesz, which objcopy cuts where it ran
// into the next segment's file bytes (Go programs linked statically by an
// external linker). The bytes that it no longer holds are compared where a
// loadable segment or a section holds them.
bool isHarmlessRelroSize(const Segment& before, const Segment& after) {
    return before.type == PT_GNU_RELRO && before.address == after.address &&
           before.memorySize == after.memorySize;
}

// A segment moved in the file maps as before when its offset stays congruent
// to its address modulo p_align, what the dynamic loader checks, and for a
// loadable one modulo the page too, by which the kernel maps it; that its
// bytes moved with it, the comparison of the segments checks.
bool isHarmlessMove(const Segment& segment, std::uint64_t offset) {
    std::uint64_t unit = std::max<std::uint64_t>(segment.align, 1);
    if (segment.isLoaded()) unit = std::max(unit, kSmallestPage);
    return offset % unit == segment.address % unit;
}

// True when memory that starts at the address ends on the same page at
// either size; the reader made sure that neither end passes 2^64.
bool onOnePage(std::uint64_t address, std::uint64_t end, std::uint64_t otherEnd) {
    const auto lastPage = [address](std::uint64_t size) {
        const std::uint64_t last = address + size;
        return last / kSmallestPage + (last % kSmallestPage != 0 ? 1 : 0);
    };
    return lastPage(end) == lastPage(otherEnd);
}

// objcopy cuts the memory of a loadable segment that maps no more than its
// file bytes along with them (Go's -buildmode=pie ends a read-only segment
// with the section name table). Where the memory cut off lies on the
// segment's last page, it stays mapped and reads the rewrite's file bytes
// there, which must be zeros, as a cut of the file bytes was found to be
// harmless; any other cut of p_memsz leaves bytes that are no longer the
// segment's.
bool isHarmlessMemoryCut(const ElfHeaders& image, const Segment& before, const Segment& after,
                         const FileBytes& original, const FileBytes& rewritten) {
    if (!before.isLoaded() || before.memorySize != before.bytes.size() ||
        after.memorySize != after.bytes.size() ||
        !onOnePage(before.address, after.memorySize, before.memorySize) ||
        !isHarmlessCut(image, before, after.bytes.size(), original)) {
        return false;
    }
    const FileRange readThere{after.bytes.end, after.bytes.begin + before.bytes.size()};
    return readThere.begin <= readThere.end && readThere.end <= rewritten.bytes().size() &&
           !nonZeroSpan(rewritten, readThere);
}

bool isHarmlessChange(const ElfHeaders& image, const Field& field, const Segment& before,
                      const Segment& after, const FileBytes& original, const FileBytes& rewritten) {
    const std::string name = field.name;
    if (name == "p_offset") return isHarmlessMove(before, after.bytes.begin);
    if (name == "p_filesz") {
        return isHarmlessRelroSize(before, after) ||
               isHarmlessCut(image, before, after.bytes.size(), original);
    }
    return name == "p_memsz" && isHarmlessMemoryCut(image, before, after, original, rewritten);
}

std::optional<Refusal> programTableDifference(const ElfHeaders& image, const ElfHeaders& rewrite,
                                              const FileBytes& original,
                                              const FileBytes& rewritten) {
    const std::uint64_t entrySize =
        image.segments.empty() ? 0 : image.programTable.size() / image.segments.size();
    const std::uint64_t fieldsSize = image.is64 ? sizeof(Elf64_Phdr) : sizeof(Elf32_Phdr);
    const std::string_view before = original.bytes();
    const std::string_view after = rewritten.bytes();
    // Under extended numbering the count stands in section 0.
    if (rewrite.segments.size() != image.segments.size()) {
        return change("the program header table", true);
    }
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const std::uint64_t base = image.programTable.begin + i * entrySize;
        for (const Field& field : kSegmentFields) {
            if (image.field(before, base, field) == image.field(after, base, field) ||
                isHarmlessChange(image, field, image.segments[i], rewrite.segments[i], original,
                                 rewritten)) {
                continue;
            }
            return change("program header " + std::to_string(i) + " field " + field.name, true);
        }
        // Bytes of an entry longer than its fields.
        if (entrySize > fieldsSize && before.substr(base + fieldsSize, entrySize - fieldsSize) !=
                                          after.substr(base + fieldsSize, entrySize - fieldsSize)) {
            return change("the program header table", true);
        }
    }
    return std::nullopt;
}

// The bytes of the original that the rewrite may change where a segment
// holds them: the fields that locate the section header table, the rewritten
// tables; and the program header table, which is compared field by field
// before.
std::vector<FileRange> mayChange(const ElfHeaders& image) {
    std::vector<FileRange> ranges = rewrittenTables(image);
    ranges.push_back(image.programTable);
    for (const Field& field : kHeaderFields) {
        if (!locatesSectionTable(field)) continue;
        const std::uint64_t offset = image.fieldOffset(field);
        ranges.push_back({offset, offset + image.fieldWidth(field)});
    }
    return sorted(ranges);
}

// The original's bytes of a segment that the rewrite's segment still holds:
// one cut to its sections holds fewer, whose bytes cut off were judged with
// its program header.
FileRange comparedPart(const Segment& before, const Segment& after) {
    return {before.bytes.begin,
            before.bytes.begin + std::min(before.bytes.size(), after.bytes.size())};
}

// Compares what each segment holds in both files, where each file holds it:
// a segment may have moved.
std::optional<Refusal> segmentDifference(const ElfHeaders& image, const ElfHeaders& rewrite,
                                         const std::vector<FileRange>& exempt,
                                         const FileBytes& original, const FileBytes& rewritten) {
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const FileRange before = image.segments[i].bytes;
        const FileRange after = rewrite.segments[i].bytes;
        for (const FileRange& piece :
             outside(comparedPart(image.segments[i], rewrite.segments[i]), exempt)) {
            const std::uint64_t moved = after.begin + (piece.begin - before.begin);
            if (const auto at = firstDifference(original, piece, rewritten, moved)) {
                return change("segment " + std::to_string(i) + " at file offset " + hex(*at));
            }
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

// A section was compared with a segment when the part of the segment that
// the comparison read holds all its bytes, none of them exempt, and the
// rewrite holds the section where it holds those bytes. One in the tail that a
// segment's cut left out, or that stayed while its segment moved, is not.
bool comparedWithSegment(const Section& before, const Section& after, const ElfHeaders& image,
                         const ElfHeaders& rewrite, const std::vector<FileRange>& exempt) {
    const auto isExempt = [&before](const FileRange& range) {
        return range.sharesBytesWith(before.bytes);
    };
    if (std::any_of(exempt.begin(), exempt.end(), isExempt)) return false;
    for (std::size_t i = 0; i < image.segments.size(); ++i) {
        const FileRange compared = comparedPart(image.segments[i], rewrite.segments[i]);
        const std::uint64_t shift = rewrite.segments[i].bytes.begin - compared.begin;
        if (compared.begin <= before.bytes.begin && before.bytes.end <= compared.end &&
            after.bytes.begin - before.bytes.begin == shift) {
            return true;
        }
    }
    return false;
}

// Go's linker writes its symbol-versioning sections as PROGBITS; objcopy
// gives them the type that their name stands for. The dynamic loader finds
// them through the dynamic section, whatever their section headers say.
bool isTypedByName(const Section& before, const Section& after) {
    const std::pair<const char*, std::uint64_t> types[] = {{".gnu.version", SHT_GNU_versym},
                                                           {".gnu.version_r", SHT_GNU_verneed},
                                                           {".gnu.version_d", SHT_GNU_verdef}};
    return before.type == SHT_PROGBITS &&
           std::any_of(std::begin(types), std::end(types), [&](const auto& type) {
               return before.name == type.first && after.type == type.second;
           });
}

// SHF_INFO_LINK only says how to read sh_info, which objcopy renumbers
// anyway; it sets the flag on relocation sections that lack it.
std::optional<Refusal> sectionDifference(const Section& before, const Section& after, bool anew,
                                         const ElfHeaders& image, const ElfHeaders& rewrite,
                                         const std::vector<FileRange>& exempt,
                                         const FileBytes& original, const FileBytes& rewritten) {
    const std::string name = "section " + before.name + ": its ";
    if (before.type != after.type && !isTypedByName(before, after)) return change(name + "type");
    if ((before.flags ^ after.flags) & ~std::uint64_t{SHF_INFO_LINK}) return change(name + "flags");
    if (before.address != after.address) return change(name + "address");
    if (anew) return std::nullopt;
    if (before.bytes.size() != after.bytes.size()) return change(name + "size");
    if (!before.hasContents() || comparedWithSegment(before, after, image, rewrite, exempt)) {
        return std::nullopt;
    }
    if (firstDifference(original, before.bytes, rewritten, after.bytes.begin)) {
        return change(name + "contents");
    }
    return std::nullopt;
}

std::optional<Refusal> sectionsDifference(const ElfHeaders& image, const ElfHeaders& rewrite,
                                          const std::vector<FileRange>& exempt,
                                          const FileBytes& original, const FileBytes& rewritten) {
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
        if (auto difference = sectionDifference(before, *after, anew[i], image, rewrite, exempt,
                                                original, rewritten)) {
            return difference;
        }
    }
    return std::nullopt;
}

std::optional<Refusal> compare(const ElfHeaders& image, const FileBytes& original,
                               const FileBytes& rewritten) {
    try {
        const ElfHeaders rewrite = readElfHeaders(rewritten.bytes());
        if (rewrite.is64 != image.is64 || rewrite.bigEndian != image.bigEndian) {
            return change("the ELF header field e_ident");
        }
        if (auto difference = headerDifference(image, original.bytes(), rewritten.bytes())) {
            return difference;
        }
        if (auto difference = programTableDifference(image, rewrite, original, rewritten)) {
            return difference;
        }
        const std::vector<FileRange> exempt = mayChange(image);
        if (auto difference = segmentDifference(image, rewrite, exempt, original, rewritten)) {
            return difference;
        }
        return sectionsDifference(image, rewrite, exempt, original, rewritten);
    } catch (const NotOneImage&) {
        return change("the file into one that is not one ELF image");
    }
}

// Reads the original's headers into `image`; the refusal when the reader
// cannot, which no check passes over: what the tool cannot read it cannot
// judge, whatever objcopy makes of it.
std::optional<std::string> readOriginal(const FileBytes& original, ElfHeaders& image) {
    try {
        image = readElfHeaders(original.bytes());
    } catch (const NoSectionTable&) {
        return kNoSectionTable;
    } catch (const NotOneImage& unreadable) {
        return "signing cannot read " + unreadable.header + ": " + unreadable.reason;
    }
    return std::nullopt;
}

std::optional<std::string> loss(const FileBytes& original) {
    ElfHeaders image;
    if (std::optional<std::string> unreadable = readOriginal(original, image)) return unreadable;
    return forecast(original, image);
}

std::optional<Refusal> difference(const FileBytes& original, const FileBytes& rewritten) {
    ElfHeaders image;
    if (std::optional<std::string> unreadable = readOriginal(original, image)) {
        return Refusal{*unreadable};
    }
    if (std::optional<std::string> lost = forecast(original, image)) return Refusal{*lost};
    return compare(image, original, rewritten);
}

}  // namespace

std::optional<std::string> signingLoss(std::string_view original) {
    return loss(FileBytes(original));
}

std::optional<std::string> rewriteDifference(std::string_view original,
                                             std::string_view rewritten) {
    const std::optional<Refusal> refusal = difference(FileBytes(original), FileBytes(rewritten));
    if (!refusal) return std::nullopt;
    return refusal->text;
}

void refuseLossySigning(int fd, const std::string& path) {
    if (const std::optional<std::string> lost = loss(MappedFile(fd, path))) {
        throw std::runtime_error(*lost);
    }
}

void refuseUnfaithfulRewrite(const std::string& originalPath, const std::string& rewrittenPath) {
    const OpenFile originalFile(originalPath, O_RDONLY);
    const OpenFile rewrittenFile(rewrittenPath, O_RDONLY);
    const MappedFile original(originalFile.fd(), originalPath);
    const MappedFile rewritten(rewrittenFile.fd(), rewrittenPath);
    const std::optional<Refusal> refusal = difference(original, rewritten);
    if (!refusal) return;
    if (refusal->ofLayout) throw AdvisedError(refusal->text, "", kLoadedLayoutAdvice);
    throw std::runtime_error(refusal->text);
}

}  // namespace qvsignelf
