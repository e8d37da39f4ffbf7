/*
 * Checks signingLoss, which forecasts from one ELF file what signing would lose, and
 * rewriteDifference, which compares a file with its rewrite. Both return nothing when all is well,
 * or else a message that names the problem. No tool runs here: an ElfSpec describes a file, small
 * helpers return changed copies of it, and elfBytes turns it into bytes through ElfWriter. The
 * tests are mostly tables of such specs with the exact message expected, so the offsets in the
 * specs and in the messages have to be changed together.
 */
#include "RewriteCheck.h"

#include <elf.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

using namespace qvsignelf;

namespace {

struct SegmentSpec {
    std::uint32_t type;
    std::uint32_t flags;
    std::uint64_t offset;
    std::uint64_t size;
    std::uint64_t align;
    // With the default 0, an offset of 0x1000 under an alignment of 0x1000 is still congruent to
    // its address, so cases that do not care about placement can leave it out.
    std::uint64_t address = 0;
    // The memory size when it is not the file size.
    std::optional<std::uint64_t> memorySize = std::nullopt;
};

// Offset and size go into the section header as they stand and reserve no room: the contents are
// zeros unless a patch fills them. A section may therefore point past the end of the file, which
// the refusal cases rely on.
struct SectionSpec {
    std::string name;
    std::uint32_t type;
    std::uint64_t flags;
    std::uint64_t offset;
    std::uint64_t size;
};

// An ELF file of either class and byte order, written field by field from
// <elf.h>: section 0, the given sections, then the section name table at
// namesAt; the section header table at tableAt; the patches last.
struct ElfSpec {
    bool is64 = true;
    bool bigEndian = false;
    std::uint16_t machine = EM_X86_64;
    // Stores the section count and the index of the name table in section 0 instead of the ELF
    // header, as files with too many sections for the header's 16-bit fields do.
    bool extendedNumbering = false;
    std::vector<SegmentSpec> segments;
    std::vector<SectionSpec> sections;
    // The names are written after the section headers, so a range that overlaps the table at
    // tableAt would overwrite headers.
    std::uint64_t namesAt = 0;
    // The end of this table, plus trailing, sets the size of the file, so the table has to lie
    // behind everything else that the spec places.
    std::uint64_t tableAt = 0;
    std::uint64_t trailing = 0;
    // Applied in order after all else, so a patch can overwrite header fields and a later patch
    // wins over an earlier one. A patch that runs past the end would make the file longer.
    std::vector<std::pair<std::uint64_t, std::string>> patches;
};

class ElfWriter {
  public:
    explicit ElfWriter(const ElfSpec& spec) : spec_(spec) {}

    // The three header types must be of the class that is64 names, because the class byte comes
    // from the spec and the layout from the types; elfBytes pairs them.
    template <typename Ehdr, typename Phdr, typename Shdr>
    std::string write() {
        // Index 0 of a name table is the empty name. Section 0 then adds an empty name of its own
        // at index 1, so the first given section has its name at index 2.
        std::string names(1, '\0');
        std::vector<SectionSpec> all = {{"", SHT_NULL, 0, 0, 0}};
        all.insert(all.end(), spec_.sections.begin(), spec_.sections.end());
        all.push_back({".shstrtab", SHT_STRTAB, 0, spec_.namesAt, 0});
        std::vector<std::uint64_t> nameIndexes;
        for (const SectionSpec& section : all) {
            nameIndexes.push_back(names.size());
            names += section.name + '\0';
        }
        // The table holds its own name too, so its size is known only now.
        all.back().size = names.size();
        const std::uint64_t count = all.size();
        // Starting from zeros makes whatever is not written later read as padding. For program()
        // the size is 0x2100 + 5 * 64 = 0x2240.
        bytes_.assign(spec_.tableAt + count * sizeof(Shdr) + spec_.trailing, '\0');
        bytes_.replace(0, SELFMAG, ELFMAG);
        bytes_[EI_CLASS] = static_cast<char>(spec_.is64 ? ELFCLASS64 : ELFCLASS32);
        bytes_[EI_DATA] = static_cast<char>(spec_.bigEndian ? ELFDATA2MSB : ELFDATA2LSB);
        bytes_[EI_VERSION] = EV_CURRENT;
// Takes offset and width from the member itself, so one body serves both classes, whose fields
// differ in width and, in the program header, in order.
#define PUT(base, Type, member, value) \
    put((base) + offsetof(Type, member), sizeof(Type::member), (value))
        PUT(0, Ehdr, e_type, ET_EXEC);
        PUT(0, Ehdr, e_machine, spec_.machine);
        // The program headers follow the ELF header directly; tests that patch a field of program
        // header i count on this when they add i * sizeof(Elf64_Phdr) to sizeof(Elf64_Ehdr).
        PUT(0, Ehdr, e_phoff, sizeof(Ehdr));
        PUT(0, Ehdr, e_shoff, spec_.tableAt);
        PUT(0, Ehdr, e_ehsize, sizeof(Ehdr));
        PUT(0, Ehdr, e_phentsize, sizeof(Phdr));
        PUT(0, Ehdr, e_phnum, spec_.segments.size());
        PUT(0, Ehdr, e_shentsize, sizeof(Shdr));
        PUT(0, Ehdr, e_shnum, spec_.extendedNumbering ? 0 : count);
        PUT(0, Ehdr, e_shstrndx, spec_.extendedNumbering ? SHN_XINDEX : count - 1);
        for (std::size_t i = 0; i < spec_.segments.size(); ++i) {
            const SegmentSpec& segment = spec_.segments[i];
            const std::uint64_t base = sizeof(Ehdr) + i * sizeof(Phdr);
            PUT(base, Phdr, p_type, segment.type);
            PUT(base, Phdr, p_flags, segment.flags);
            PUT(base, Phdr, p_offset, segment.offset);
            PUT(base, Phdr, p_vaddr, segment.address);
            PUT(base, Phdr, p_filesz, segment.size);
            PUT(base, Phdr, p_memsz, segment.memorySize.value_or(segment.size));
            PUT(base, Phdr, p_align, segment.align);
        }
        for (std::size_t i = 0; i < all.size(); ++i) {
            const std::uint64_t base = spec_.tableAt + i * sizeof(Shdr);
            PUT(base, Shdr, sh_name, nameIndexes[i]);
            PUT(base, Shdr, sh_type, all[i].type);
            PUT(base, Shdr, sh_flags, all[i].flags);
            PUT(base, Shdr, sh_offset, all[i].offset);
            PUT(base, Shdr, sh_size, all[i].size);
        }
        // Has to come after the loop, which has just written section 0 with a size of 0.
        if (spec_.extendedNumbering) {
            PUT(spec_.tableAt, Shdr, sh_size, count);
            PUT(spec_.tableAt, Shdr, sh_link, count - 1);
        }
#undef PUT
        bytes_.replace(spec_.namesAt, names.size(), names);
        for (const auto& [offset, text] : spec_.patches) bytes_.replace(offset, text.size(), text);
        return bytes_;
    }

  private:
    // Writes the low `width` bytes of the value and drops higher ones without notice. In
    // big-endian order the index runs backwards: 0x1234 in two bytes puts 0x34 at offset + 1 and
    // 0x12 at offset.
    void put(std::uint64_t offset, std::size_t width, std::uint64_t value) {
        for (std::size_t i = 0; i < width; ++i) {
            const std::size_t index = spec_.bigEndian ? width - 1 - i : i;
            bytes_[offset + index] = static_cast<char>(value >> (8 * i) & 0xff);
        }
    }

    // A reference, so the spec has to outlive the writer; elfBytes uses the writer up within one
    // call.
    const ElfSpec& spec_;
    std::string bytes_;
};

std::string elfBytes(const ElfSpec& spec) {
    ElfWriter writer(spec);
    return spec.is64 ? writer.write<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>()
                     : writer.write<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>();
}

std::optional<std::string> lossOf(const std::string& bytes) { return signingLoss(bytes); }

// A program of two loadable segments: a read-only one with the headers and
// .rodata, which maps 0x200 bytes past it, and an executable one that maps
// 0x40 bytes past .text, padded to 0x2000 where the non-loaded sections and
// the tables follow.
ElfSpec program() {
    ElfSpec spec;
    spec.segments = {{PT_LOAD, PF_R, 0x0, 0x400, 0x1000},
                     {PT_LOAD, PF_R | PF_X, 0x1000, 0x100, 0x1000}};
    spec.sections = {{".rodata", SHT_PROGBITS, SHF_ALLOC, 0x100, 0x100},
                     {".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x1000, 0xc0},
                     {".comment", SHT_PROGBITS, 0, 0x2000, 0x10}};
    // The names take 0x23 bytes and end at 0x2033; zeros follow up to the table, whose five
    // headers end the file at 0x2240. The stretches that no segment or section holds are thus
    // 0x400 to 0x1000, 0x1100 to 0x2000 and 0x2033 to 0x2100.
    spec.namesAt = 0x2010;
    spec.tableAt = 0x2100;
    return spec;
}

// Takes the spec by value, as the helpers below do, so calls can be nested and the caller's spec
// stays as it was.
ElfSpec patched(ElfSpec spec, std::uint64_t offset, const std::string& bytes) {
    spec.patches.push_back({offset, bytes});
    return spec;
}

// The new section comes after the given ones and before the name table: added to program() it is
// section header 4, the number that the messages expect.
ElfSpec withSection(ElfSpec spec, const SectionSpec& section) {
    spec.sections.push_back(section);
    return spec;
}

// The last unit is cut when the length is no multiple of it. An empty unit would never reach a
// length above 0.
std::string repeated(const std::string& unit, std::size_t length) {
    std::string bytes;
    while (bytes.size() < length) bytes += unit;
    return bytes.substr(0, length);
}

ElfSpec asClass(ElfSpec spec, bool is64, bool bigEndian) {
    spec.is64 = is64;
    spec.bigEndian = bigEndian;
    return spec;
}

ElfSpec forMachine(ElfSpec spec, std::uint16_t machine) {
    spec.machine = machine;
    return spec;
}

struct LossCase {
    const char* what;
    ElfSpec spec;
    std::optional<std::string> expected;
};

// The forecast refuses what no segment holds; what a segment holds is left
// to the comparison.
TEST(RewriteCheck, ForecastOfBytesOutsideEverySegment) {
    const std::string unheld = "that no section holds";
    ElfSpec extended = program();
    extended.extendedNumbering = true;
    ElfSpec trailing = program();
    trailing.trailing = 3;
    // The end of the section header table, 0x2240. `trailing` goes on for three bytes, and a patch
    // of the middle one is reported as a loss of all 3.
    const std::uint64_t imageEnd = elfBytes(program()).size();
    // Counts in the messages include zeros between lost bytes: "x\0y" is 3 bytes. The fill cases
    // start at 0x1100, where the code segment ends, and run to .comment at 0x2000, which is 0xf00
    // or 3840 bytes. Fill is passed over only when it repeats the trap instruction of the file's
    // own machine: 0xcc is one on x86 but not on AArch64, and a final 0x90 breaks the repetition.
    const LossCase cases[] = {
        {"zero padding only", program(), std::nullopt},
        {"a patch in a loaded segment, for the comparison", patched(program(), 0x210, "patch"),
         std::nullopt},
        {"between segments", patched(program(), 0x500, std::string(64, 'D')),
         "signing would lose 64 bytes " + unheld + ", at file offset 0x500"},
        {"before the section header table", patched(program(), 0x20f0, std::string("x\0y", 3)),
         "signing would lose 3 bytes " + unheld + ", at file offset 0x20f0"},
        {"x86 trap fill after code", patched(program(), 0x1100, std::string(0xf00, '\xcc')),
         std::nullopt},
        {"PowerPC's trap instruction after code",
         patched(forMachine(asClass(program(), true, true), EM_PPC64), 0x1100,
                 repeated(std::string("\x7f\xe0\x00\x08", 4), 0xf00)),
         std::nullopt},
        {"code repeated after code",
         patched(program(), 0x1100, repeated("\xb0\x07\xc3\x90", 0xf00)),
         "signing would lose 3840 bytes " + unheld + ", at file offset 0x1100"},
        {"x86 trap fill after AArch64 code",
         patched(forMachine(program(), EM_AARCH64), 0x1100, std::string(0xf00, '\xcc')),
         "signing would lose 3840 bytes " + unheld + ", at file offset 0x1100"},
        {"not one repeated unit after code", patched(program(), 0x1100, "\xcc\xcc\xcc\xcc\x90"),
         "signing would lose 5 bytes " + unheld + ", at file offset 0x1100"},
        {"zero page padding after the image", trailing, std::nullopt},
        {"a non-zero byte after the image", patched(trailing, imageEnd + 1, "x"),
         "signing would lose 3 bytes after the end of the ELF image"},
        {"32-bit big-endian, clean", asClass(program(), false, true), std::nullopt},
        {"64-bit big-endian", patched(asClass(program(), true, true), 0x500, "ab"),
         "signing would lose 2 bytes " + unheld + ", at file offset 0x500"},
        {"extended numbering", patched(extended, 0x500, "e"),
         "signing would lose 1 bytes " + unheld + ", at file offset 0x500"},
    };
    for (const LossCase& c : cases) EXPECT_EQ(lossOf(elfBytes(c.spec)), c.expected) << c.what;
}

// A debug file keeps the program headers of its program, with PT_LOAD
// segments that hold no byte of the file, wherever their offsets point.
TEST(RewriteCheck, SegmentsWithoutFileBytesHoldNothing) {
    ElfSpec debug = program();
    // Both offsets point into .debug_info, which spans 0x2000 to 0x2010, while the file sizes are
    // 0. Neither the forecast nor the comparison may take its bytes for a segment's.
    debug.segments = {{PT_LOAD, PF_R, 0x2004, 0, 0x1000},
                      {PT_LOAD, PF_R | PF_X, 0x2008, 0, 0x1000}};
    debug.sections = {{".debug_info", SHT_PROGBITS, 0, 0x2000, 0x10}};
    debug.patches = {{0x2000, std::string(0x10, 'i')}};
    EXPECT_EQ(lossOf(elfBytes(debug)), std::nullopt);
    const std::string bytes = elfBytes(debug);
    EXPECT_EQ(rewriteDifference(bytes, bytes), std::nullopt);
}

// The original is program() in each case, so a case gives just the rewrite.
struct RewriteCase {
    const char* what;
    ElfSpec rewrite;
    std::optional<std::string> expected;
};

// What objcopy's rewrite may and may not change, on one program of each
// class.
TEST(RewriteCheck, ComparisonNamesTheFirstDifference) {
    // Without its last section the file also has a lower e_shnum and e_shstrndx, yet the message
    // has to name the section and not those header fields.
    const auto withoutComment = [] {
        ElfSpec spec = program();
        spec.sections.pop_back();
        return spec;
    };
    const auto commentFlags = [] {
        ElfSpec spec = program();
        spec.sections.back().flags = SHF_MERGE;
        return spec;
    };
    const auto commentAsVersions = [] {
        ElfSpec spec = program();
        spec.sections.back().type = SHT_GNU_versym;
        return spec;
    };
    // Moves e_shoff by 0x100 and lengthens the file by as much; neither counts as a difference.
    const auto tableMoved = [] {
        ElfSpec spec = program();
        spec.tableAt = 0x2200;
        return spec;
    };
    // This is 64 + 56 + 40 = 160. The field holds 0x100, stored as 00 01 from the low byte on, so
    // a patch of one byte 0x01 makes it 0x101.
    const std::uint64_t secondMemsz =
        sizeof(Elf64_Ehdr) + sizeof(Elf64_Phdr) + offsetof(Elf64_Phdr, p_memsz);
    // The first segment cut to its sections: 0x200 bytes in the file, of 0x400
    // in memory, as objcopy cuts one that ends in zeros.
    const ElfSpec cut = patched(program(), sizeof(Elf64_Ehdr) + offsetof(Elf64_Phdr, p_filesz),
                                std::string("\x00\x02", 2));
    // A segment is compared over its whole file range, gaps included: .text ends at 0x10c0, but
    // 0x10c2 still lies in segment 1, which ends at 0x1100. The byte at 0x1100 is outside, and
    // such bytes are the forecast's matter. Once the first segment is cut to 0x200, the rewrite's
    // byte at 0x300 belongs to no segment or section and may differ.
    const RewriteCase cases[] = {
        {"the same file", program(), std::nullopt},
        {"the section header table moved", tableMoved(), std::nullopt},
        {"bytes outside every segment dropped", patched(program(), 0x1100, "\xcc"), std::nullopt},
        {"a byte of a segment", patched(program(), 0x210, "x"),
         "signing would change segment 0 at file offset 0x210"},
        {"a gap in code", patched(program(), 0x10c2, "\xcc"),
         "signing would change segment 1 at file offset 0x10c2"},
        {"a byte of code", patched(program(), 0x1010, "\xcc"),
         "signing would change segment 1 at file offset 0x1010"},
        {"the entry point", patched(program(), offsetof(Elf64_Ehdr, e_entry), "\x10"),
         "signing would change the ELF header field e_entry"},
        {"a segment's memory size", patched(program(), secondMemsz, "\x01"),
         "signing would change program header 1 field p_memsz"},
        {"a section dropped", withoutComment(),
         "signing would change section .comment: it is gone"},
        {"a section's flags", commentFlags(), "signing would change section .comment: its flags"},
        {"a symbol-versioning type on a section of another name", commentAsVersions(),
         "signing would change section .comment: its type"},
        {"a section's contents", patched(program(), 0x2000, "c"),
         "signing would change section .comment: its contents"},
        {"a segment cut where it held zeros", cut, std::nullopt},
        {"other bytes behind a segment's cut", patched(cut, 0x300, "z"), std::nullopt},
    };
    const std::string original = elfBytes(program());
    for (const RewriteCase& c : cases) {
        EXPECT_EQ(rewriteDifference(original, elfBytes(c.rewrite)), c.expected) << c.what;
    }
    // The offsets in a spec do not depend on the class, so the 32-bit big-endian file gives the
    // same message as the 64-bit one.
    const std::string bigEndian = elfBytes(asClass(program(), false, true));
    EXPECT_EQ(rewriteDifference(bigEndian,
                                elfBytes(patched(asClass(program(), false, true), 0x210, "x"))),
              "signing would change segment 0 at file offset 0x210");
    // The cut is allowed only over zeros: here the original has an "x" at 0x300, behind the new
    // end at 0x200.
    EXPECT_EQ(rewriteDifference(elfBytes(patched(program(), 0x300, "x")), elfBytes(cut)),
              "signing would change program header 0 field p_filesz");
    // The other direction is refused as well: a file size may not grow from 0x200 to 0x400, even
    // though the bytes it takes in are zeros.
    EXPECT_EQ(rewriteDifference(elfBytes(cut), original),
              "signing would change program header 0 field p_filesz");
    // A rewrite that cannot be read gets a message of its own, not the reader's message about the
    // original.
    EXPECT_EQ(rewriteDifference(original, "not ELF"),
              "signing would change the file into one that is not one ELF image");
}

// Unlike RewriteCase, this carries its own original, since the layout before the rewrite matters
// as much as the one after it.
struct LayoutCase {
    const char* what;
    ElfSpec original;
    ElfSpec rewrite;
    std::optional<std::string> expected;
};

// One loadable segment that maps .text, .rodata at its end, and the section
// name table and the section header table, as Go's linker maps both; objcopy
// writes the tables anew after the segment, leaving zeros.
ElfSpec tablesMapped() {
    ElfSpec spec;
    // The segment ends exactly with the section header table: four headers of 64 bytes from 0x1040
    // reach 0x1140. The names before it run from 0x1010 to 0x102a.
    spec.segments = {{PT_LOAD, PF_R | PF_X, 0x0, 0x1140, 0x1000}};
    spec.sections = {{".text", SHT_PROGBITS, SHF_ALLOC | SHF_EXECINSTR, 0x100, 0x100},
                     {".rodata", SHT_PROGBITS, SHF_ALLOC, 0x1000, 0x8}};
    spec.patches = {{0x100, std::string(0x100, '\x90')}, {0x1000, "rodata!!"}};
    spec.namesAt = 0x1010;
    spec.tableAt = 0x1040;
    return spec;
}

// Both tables now lie behind the segment's end at 0x1140. The writer starts from zeros, so their
// old places inside the segment read as zeros.
ElfSpec tablesMovedOut(ElfSpec spec) {
    spec.namesAt = 0x1200;
    spec.tableAt = 0x1240;
    return spec;
}

// In a 64-bit file a third program header ends at 0xe8, still below 0x100, where the first section
// of these specs begins. A fourth would reach 0x120 and run into that section.
ElfSpec withSegment(ElfSpec spec, const SegmentSpec& segment) {
    spec.segments.push_back(segment);
    return spec;
}

// program(), its segments at addresses congruent to their offsets, with code.
ElfSpec placed() {
    ElfSpec spec = patched(program(), 0x1000, "code");
    spec.segments[0].address = 0x400000;
    spec.segments[1].address = 0x401000;
    return spec;
}

// placed(), its code segment and .text moved in the file to `offset`.
ElfSpec codeMovedTo(std::uint64_t offset) {
    ElfSpec spec = placed();
    spec.segments[1].offset = offset;
    spec.sections[1].offset = offset;
    // Replaces the list instead of adding to it, so the old place at 0x1000 holds zeros and the
    // code exists only at the new offset.
    spec.patches = {{offset, "code"}};
    // Keeps the table behind the moved segment, which ends at 0x3100 for an offset of 0x3000.
    spec.tableAt = 0x4000;
    return spec;
}

// Inside what a loader maps, the rewrite may change only the tables that
// objcopy writes anew, a move that keeps the segment's bytes and mapping, and
// the cuts that leave what the program sees.
TEST(RewriteCheck, WhatALoaderMapsChangesOnlyByTheRule) {
    // Offset 0x60, the file size of program header 0. Adding 2 * sizeof(Elf64_Phdr) gives the same
    // field of the header that withSegment appends to program().
    const std::uint64_t firstFileSize = sizeof(Elf64_Ehdr) + offsetof(Elf64_Phdr, p_filesz);
    // A segment that ends with the section name table: the names take
    // 0x1a bytes, .rodata and 8 zeros come before them.
    ElfSpec endsWithNames = tablesMapped();
    endsWithNames.segments[0].size = 0x102a;
    ElfSpec zerosBeforeNames = endsWithNames;
    // Drops the "rodata!!" patch, so from the end of .text at 0x200 up to the names there are only
    // zeros. What then stands against a cut to 0x200 is the loss of the page at 0x1000, not of any
    // contents.
    zerosBeforeNames.patches.pop_back();
    const auto cutTo = [](ElfSpec spec, std::uint64_t fileSize, std::uint64_t memorySize) {
        spec.segments[0].size = fileSize;
        spec.segments[0].memorySize = memorySize;
        return spec;
    };
    // 0x400 bytes of memory past the file bytes, which the program sees as zeros.
    const ElfSpec withBss = cutTo(program(), 0x400, 0x800);
    ElfSpec symbolsMapped = withSection(tablesMapped(), {".symtab", SHT_SYMTAB, 0, 0x800, 0x18});
    symbolsMapped.patches.push_back({0x800, std::string(0x18, 's')});
    ElfSpec namesOverlapped = tablesMapped();
    // .rodata now spans 0x1000 to 0x1020 and covers the start of the names, so they may no longer
    // be dropped. The first two name bytes are zeros anyway, which is why the difference shows at
    // 0x1012, at the dot of ".text".
    namesOverlapped.sections[1].size = 0x20;
    // Covers zeros only, yet may not be cut: the allowance for trailing zeros does not extend to
    // notes.
    const SegmentSpec note{PT_NOTE, PF_R, 0x200, 0x100, 4};
    // Runs to 0x1200, past the end of the loadable bytes at 0x1100; a cut to 0x100 bytes takes off
    // just that tail.
    const SegmentSpec relro{PT_GNU_RELRO, PF_R, 0x1000, 0x200, 1};
    const SegmentSpec relroOverData{PT_GNU_RELRO, PF_R, 0x0, 0x400, 1};
    // Its memory size shrinks too. The loader protects the range that the memory size gives, so a
    // cut is allowed over loaded bytes only while that size stays.
    const SegmentSpec relroShrunk{PT_GNU_RELRO, PF_R, 0x0, 0x200, 1, 0, 0x200};
    // A section in the tail that PT_GNU_RELRO's cut leaves to no segment, and
    // one in the zeros that a loadable segment's cut leaves out.
    ElfSpec relroTail =
        withSection(withSegment(program(), relro), {".tail", SHT_PROGBITS, 0, 0x1180, 0x10});
    relroTail.patches.push_back({0x1180, "tail"});
    const ElfSpec relroTailCut = patched(
        patched(relroTail, firstFileSize + 2 * sizeof(Elf64_Phdr), std::string("\x00\x01", 2)),
        0x1180, "TAIL");
    // The section lies in zeros that the segment may be cut over, but its contents are still
    // compared as a section's once the segment no longer holds them.
    const ElfSpec zerosAtTheEnd =
        withSection(program(), {".zeros", SHT_PROGBITS, SHF_ALLOC, 0x300, 0x10});
    // With no file bytes, only the alignment of 8 ties the offset to the address 0x402000: 0x2008
    // leaves remainder 0 as the address does, while 0x2004 leaves 4.
    const SegmentSpec tls{PT_TLS, PF_R, 0x0, 0, 8, 0x402000, 0x40};
    SegmentSpec tlsMoved = tls;
    tlsMoved.offset = 0x2008;
    SegmentSpec tlsMisaligned = tls;
    tlsMisaligned.offset = 0x2004;
    // 0x1010 agrees with the address 0x401000 modulo the alignment 0x10 but not modulo a page of
    // 0x1000. A loader maps whole pages, so the move is refused all the same.
    ElfSpec fineAlignment = placed();
    fineAlignment.segments[1].align = 0x10;
    ElfSpec fineAlignmentMoved = codeMovedTo(0x1010);
    fineAlignmentMoved.segments[1].align = 0x10;
    const std::string changes = "signing would change ";
    // In the cuts of endsWithNames, 0x1008 is the end of .rodata, so zeros and names go; 0x1000
    // would drop "rodata!!". Cutting memory from 0x102a to 0x1008 stays on the page at 0x1000,
    // while 0x200 gives that page up. Memory past the file bytes may not shrink, not even from
    // 0x800 to 0x7fc: the rest of a mapped page comes from the file, so the program could read
    // "bss" at 0x500 where it had zeros.
    const LayoutCase cases[] = {
        {"the mapped tables written anew", tablesMapped(), tablesMovedOut(tablesMapped()),
         std::nullopt},
        {"a mapped symbol table", symbolsMapped, patched(tablesMovedOut(symbolsMapped), 0x800, "S"),
         changes + "segment 0 at file offset 0x800"},
        {"a name table that another section overlaps", namesOverlapped,
         tablesMovedOut(namesOverlapped), changes + "segment 0 at file offset 0x1012"},
        {"the file size cut over zeros and the name table", endsWithNames,
         cutTo(tablesMovedOut(endsWithNames), 0x1008, 0x102a), std::nullopt},
        {"both sizes cut over them on the last page", endsWithNames,
         cutTo(tablesMovedOut(endsWithNames), 0x1008, 0x1008), std::nullopt},
        {"the file size cut over .rodata", endsWithNames,
         cutTo(tablesMovedOut(endsWithNames), 0x1000, 0x102a),
         changes + "program header 0 field p_filesz"},
        {"both sizes cut beyond the last page", zerosBeforeNames,
         cutTo(tablesMovedOut(zerosBeforeNames), 0x200, 0x200),
         changes + "program header 0 field p_memsz"},
        {"the memory size alone cut over zeros", program(), cutTo(program(), 0x400, 0x300),
         changes + "program header 0 field p_memsz"},
        {"memory past the file bytes cut", withBss, cutTo(program(), 0x400, 0x7fc),
         changes + "program header 0 field p_memsz"},
        {"memory past the file bytes cut with them, the rewrite's bytes read there", withBss,
         patched(cutTo(program(), 0x200, 0x200), 0x500, "bss"),
         changes + "program header 0 field p_memsz"},
        {"a section behind a segment's cut changed", zerosAtTheEnd,
         patched(cutTo(zerosAtTheEnd, 0x200, 0x400), 0x300, "z"),
         changes + "section .zeros: its contents"},
        {"a note cut over zeros", withSegment(program(), note),
         patched(withSegment(program(), note), firstFileSize + 2 * sizeof(Elf64_Phdr),
                 std::string("\x80\x00", 2)),
         changes + "program header 2 field p_filesz"},
        {"PT_GNU_RELRO cut outside the loadable bytes", withSegment(program(), relro),
         patched(withSegment(program(), relro), firstFileSize + 2 * sizeof(Elf64_Phdr),
                 std::string("\x00\x01", 2)),
         std::nullopt},
        {"PT_GNU_RELRO cut over loaded bytes, its address and memory size kept",
         withSegment(program(), relroOverData),
         patched(withSegment(program(), relroOverData), firstFileSize + 2 * sizeof(Elf64_Phdr),
                 std::string("\x00\x02", 2)),
         std::nullopt},
        {"PT_GNU_RELRO cut with its memory size", withSegment(program(), relroOverData),
         withSegment(program(), relroShrunk), changes + "program header 2 field p_filesz"},
        {"a section in PT_GNU_RELRO's cut tail changed", relroTail, relroTailCut,
         changes + "section .tail: its contents"},
        {"a segment moved with its bytes", placed(), codeMovedTo(0x3000), std::nullopt},
        {"a segment moved off its page", placed(), codeMovedTo(0x3010),
         changes + "program header 1 field p_offset"},
        {"a segment moved, one of its bytes changed", placed(),
         patched(codeMovedTo(0x3000), 0x3010, "\xcc"), changes + "segment 1 at file offset 0x1010"},
        {"a segment aligned below a page moved off its page", fineAlignment, fineAlignmentMoved,
         changes + "program header 1 field p_offset"},
        {"thread-local storage without file bytes moved", withSegment(placed(), tls),
         withSegment(placed(), tlsMoved), std::nullopt},
        {"thread-local storage moved off its alignment", withSegment(placed(), tls),
         withSegment(placed(), tlsMisaligned), changes + "program header 2 field p_offset"},
    };
    for (const LayoutCase& c : cases) {
        EXPECT_EQ(rewriteDifference(elfBytes(c.original), elfBytes(c.rewrite)), c.expected)
            << c.what;
    }
}

// .signature and .certificate together make a signing, each there once, not loaded and of type
// SHT_PROGBITS; .cachain and .timestamp may join them but do not stand for one. Otherwise a
// section of such a name is the program's own, and signing would lose it.
TEST(RewriteCheck, SignatureSectionsCountAsASigningOnlyAsSigningWritesThem) {
    const auto signing = [](std::vector<SectionSpec> own) {
        ElfSpec spec = program();
        std::uint64_t offset = 0x2040;
        // Lays the sections one after another from 0x2040, behind .comment, whatever offset they
        // bring. With all four, they start at 0x2040, 0x2050, 0x2050 and 0x2060, as .cachain is
        // empty, and the names follow at 0x2070.
        for (SectionSpec& section : own) {
            section.offset = offset;
            offset += section.size;
            spec.sections.push_back(section);
        }
        spec.namesAt = offset;
        spec.tableAt = 0x2200;
        return spec;
    };
    const SectionSpec signature{".signature", SHT_PROGBITS, 0, 0, 0x10};
    const SectionSpec certificate{".certificate", SHT_PROGBITS, 0, 0, 0x10};
    const SectionSpec chain{".cachain", SHT_PROGBITS, 0, 0, 0};
    const SectionSpec timestamp{".timestamp", SHT_PROGBITS, 0, 0, 0x10};
    SectionSpec loadedSignature = signature;
    loadedSignature.flags = SHF_ALLOC;
    SectionSpec noteCertificate = certificate;
    noteCertificate.type = SHT_NOTE;
    ElfSpec timestampInSegment = withSection(program(), {".timestamp", SHT_PROGBITS, 0, 0x300, 8});
    const std::string own = "signing would lose its own section ";
    // Names are matched whole: .signature.old is loaded and stands alone, but is no signature
    // section and so no loss.
    const LossCase cases[] = {
        {"an earlier signing", signing({certificate, chain, signature, timestamp}), std::nullopt},
        {"the two that make a signing", signing({signature, certificate}), std::nullopt},
        {"a lone .timestamp", signing({timestamp}), own + ".timestamp"},
        {"a .cachain and a .signature", signing({chain, signature}), own + ".cachain"},
        {"a loaded .signature", signing({certificate, loadedSignature}), own + ".signature"},
        {"a note .certificate", signing({noteCertificate, signature}), own + ".certificate"},
        {"a repeated .signature", signing({signature, certificate, signature}), own + ".signature"},
        {"a .timestamp in a segment", timestampInSegment, own + ".timestamp"},
        {"a name with more to it", signing({{".signature.old", SHT_PROGBITS, SHF_ALLOC, 0, 8}}),
         std::nullopt},
    };
    for (const LossCase& c : cases) EXPECT_EQ(lossOf(elfBytes(c.spec)), c.expected) << c.what;
}

// What the reader cannot read is refused before any change, by the forecast
// and by the comparison alike, naming the header; NOBITS sections and
// program headers without file bytes point where they like.
TEST(RewriteCheck, WhatTheReaderCannotReadIsRefused) {
    const std::string elf = elfBytes(program());
    // This is 2^64 - 0x1000, so adding 0x1000 gives exactly 2^64, which wraps to 0 and counts as
    // passing the limit just as a larger sum does.
    const std::uint64_t far = 0xfffffffffffff000;
    const auto segment = [](const SegmentSpec& added) {
        return elfBytes(withSegment(program(), added));
    };
    // The name field of .rodata's header, at 0x2140. The patch turns its index 2 into 0xff, beyond
    // the 0x23 bytes of names.
    const std::uint64_t firstName = 0x2100 + sizeof(Elf64_Shdr) + offsetof(Elf64_Shdr, sh_name);
    const std::string cannot = "signing cannot read ";
    const std::string pastTheEnd = "its file bytes run past the end of the file";
    // An added segment is program header 2 and an added section is section header 4. Ranges that
    // do not wrap are checked against the file's end: 0x2000 + 0x1000 is past 0x2240. Overflow is
    // refused for every segment type tried here, PT_NULL and an unknown one included, but a
    // PT_GNU_STACK of no file bytes and a NOBITS section may point anywhere.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"#!/bin/sh\necho hello\n", cannot + "the ELF header: the file does not begin with one"},
        {"!<arch>\n" + elf, cannot + "the ELF header: the file does not begin with one"},
        {"", cannot + "the ELF header: the file does not begin with one"},
        {elf.substr(0, elf.size() - 10),
         cannot + "the section header table: it runs past the end of the file"},
        {segment({PT_GNU_STACK, PF_R | PF_W, far, 0x2000, 0x10}),
         cannot + "program header 2: p_offset + p_filesz passes 2^64"},
        {segment({PT_NULL, 0, far, 0x1000, 0}),
         cannot + "program header 2: p_offset + p_filesz passes 2^64"},
        {segment({0x6badf00d, 0, 0x1000, far, 0}),
         cannot + "program header 2: p_offset + p_filesz passes 2^64"},
        {segment({PT_NOTE, PF_R, 0x2000, 0x1000, 4}), cannot + "program header 2: " + pastTheEnd},
        {segment({PT_LOAD, PF_R, 0x2000, 0x10, 0x1000, far, 0x2000}),
         cannot + "program header 2: p_vaddr + p_memsz passes 2^64"},
        {segment({PT_LOAD, PF_R, 0x2000, 0x10, far + 0x10, 0x2000}),
         cannot + "program header 2: p_offset + p_filesz rounded up to p_align passes 2^64"},
        {elfBytes(withSection(program(), {".data", SHT_PROGBITS, SHF_ALLOC, 0x2000, 0x1000})),
         cannot + "section header 4: its bytes run past the end of the file"},
        {elfBytes(withSection(program(), {".big", SHT_PROGBITS, 0, far, 0x2000})),
         cannot + "section header 4: sh_offset + sh_size passes 2^64"},
        {elfBytes(patched(program(), firstName, "\xff")),
         cannot + "section header 1: sh_name lies outside the section name table"},
        {elfBytes(patched(program(), offsetof(Elf64_Ehdr, e_shstrndx), "\x40")),
         cannot + "the section name table: e_shstrndx names no section"},
        {segment({PT_GNU_STACK, PF_R | PF_W, far, 0, 0x10}), std::nullopt},
        {elfBytes(withSection(program(), {".bss", SHT_NOBITS, SHF_ALLOC, far, 0x2000})),
         std::nullopt},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(lossOf(bytes), expected) << bytes.size();
        // Comparing a file with itself leaves no difference to find, so a message here can come
        // only from reading it.
        EXPECT_EQ(rewriteDifference(bytes, bytes), expected) << bytes.size();
    }
}

// objcopy would make up the sections of a file without a section header
// table from its segments: it is refused before any change, and so is a
// rewrite of it.
TEST(RewriteCheck, FileWithoutSectionHeaderTableIsRefused) {
    std::string stripped = elfBytes(program());
    // Clears just the 8 bytes of e_shoff; the headers stay in the file and e_shnum still counts
    // them, so the offset alone says that there is no table.
    stripped.replace(offsetof(Elf64_Ehdr, e_shoff), 8, std::string(8, '\0'));
    const std::string refusal = "signing needs the section header table, and the file has none";
    // The appended bytes would be a loss of their own, but the missing table is reported first.
    EXPECT_EQ(lossOf(stripped + "tail"), refusal);
    EXPECT_EQ(rewriteDifference(stripped, elfBytes(program())), refusal);
}

}  // namespace
