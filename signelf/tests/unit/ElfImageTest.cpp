/*
 * Feeds signingLoss with readelf printouts and file sizes and checks what it says signing would
 * lose: bytes after the end of the ELF image, or a section bearing one of signing's own names. The
 * printout is one fixed text in two halves; withSection1() puts a section row between them, so a
 * case varies just the name and flags of section 1, or the file size.
 */
#include "ElfImage.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

using namespace qvsignelf;

namespace {

// `readelf -W -h -l -t` of a program with 66000 sections of its own (extended
// numbering: the real section count is in parentheses), most sections left out.
// Section 1, .interp, lies in the INTERP and first LOAD segments; the section
// header table ends the file at byte 596344 + 66029 * 64.
const std::string kBeforeSection1 = R"(ELF Header:
  Class:                             ELF64
  Data:                              2's complement, little endian
  Version:                           1 (current)
  OS/ABI:                            UNIX - System V
  ABI Version:                       0
  Type:                              EXEC (Executable file)
  Machine:                           Advanced Micro Devices X86-64
  Version:                           0x1
  Entry point address:               0x401020
  Start of program headers:          64 (bytes into file)
  Start of section headers:          596344 (bytes into file)
  Flags:                             0x0
  Size of this header:               64 (bytes)
  Size of program headers:           56 (bytes)
  Number of program headers:         13
  Size of section headers:           64 (bytes)
  Number of section headers:         0 (66029)
  Section header string table index: 65535 (66028)

Section Headers:
  [Nr] Name
       Type            Address          Off    Size   ES   Lk Inf Al
       Flags
  [ 0] 
       NULL            0000000000000000 000000 0101ed 00  66028   0  0
       [0000000000000000]: 
)";
// The rest of the section list, then the segments that decide whether section 1 belongs to the
// loaded program. Its 0x1c bytes at offset 0x318 fill INTERP exactly and lie within the first
// LOAD, which covers 0 to 0x498.
const std::string kAfterSection1 = R"(  [66014] .s65999
       PROGBITS        00000000004121d3 0121d3 000001 00   0   0  1
       [0000000000000002]: ALLOC
  [66025] .symtab
       SYMTAB          0000000000000000 013038 000300 18  66027  17  8
       [0000000000000000]: 
  [66028] .shstrtab
       STRTAB          0000000000000000 013540 07e434 00   0   0  1
       [0000000000000000]: 

Program Headers:
  Type           Offset   VirtAddr           PhysAddr           FileSiz  MemSiz   Flg Align
  PHDR           0x000040 0x0000000000400040 0x0000000000400040 0x0002d8 0x0002d8 R   0x8
  INTERP         0x000318 0x0000000000400318 0x0000000000400318 0x00001c 0x00001c R   0x1
      [Requesting program interpreter: /lib64/ld-linux-x86-64.so.2]
  LOAD           0x000000 0x0000000000400000 0x0000000000400000 0x000498 0x000498 R   0x1000
  LOAD           0x001000 0x0000000000401000 0x0000000000401000 0x000111 0x000111 R E 0x1000
  LOAD           0x002000 0x0000000000402000 0x0000000000402000 0x01024c 0x01024c R   0x1000
  LOAD           0x012e38 0x0000000000413e38 0x0000000000413e38 0x0001d8 0x0001e0 RW  0x1000
  DYNAMIC        0x012e48 0x0000000000413e48 0x0000000000413e48 0x000190 0x000190 RW  0x8
  NOTE           0x000338 0x0000000000400338 0x0000000000400338 0x000020 0x000020 R   0x8
  NOTE           0x000358 0x0000000000400358 0x0000000000400358 0x000044 0x000044 R   0x4
  GNU_PROPERTY   0x000338 0x0000000000400338 0x0000000000400338 0x000020 0x000020 R   0x8
  GNU_EH_FRAME   0x0121d4 0x00000000004121d4 0x00000000004121d4 0x00001c 0x00001c R   0x4
  GNU_STACK      0x000000 0x0000000000000000 0x0000000000000000 0x000000 0x000000 RWE 0x10
  GNU_RELRO      0x012e38 0x0000000000413e38 0x0000000000413e38 0x0001c8 0x0001c8 R   0x1

)";
// 4822200. The count must come from the parentheses: taking the plain 0 would put the end at
// 596344 and report 4225856 trailing bytes for an intact file. The table does come last, as
// .shstrtab ends at 0x13540 + 0x7e434 = 596340, just before it.
const std::uint64_t kImageEnd = 596344 + 66029 * 64;

// Builds the three lines readelf -t prints for a section: number and name, then type and position,
// then flags. Offset and size stay the same whatever the name, so section 1 lies in the segments
// even in the case whose flags lack ALLOC.
std::string withSection1(const std::string& name, const char* flags) {
    return kBeforeSection1 + "  [ 1] " + name +
           "\n       PROGBITS        0000000000400318 000318 00001c 00   0   0  1\n       " +
           flags + "\n" + kAfterSection1;
}

struct LossCase {
    const char* what;
    std::string printout;
    std::uint64_t fileSize;
    // Without a value, signing loses nothing; otherwise this is the whole message, compared word
    // for word.
    std::optional<std::string> expected;
};

TEST(ElfImage, SigningLossFromReadelfPrintout) {
    // .interp is allocated and in segments, yet no loss is expected: a section counts only if it
    // also has one of signing's names.
    const std::string program = withSection1(".interp", "[0000000000000002]: ALLOC");
    // The 7 is the file size less kImageEnd, as the second case passes kImageEnd + 7.
    const std::string trailing = "signing would lose 7 bytes after the end of the ELF image";
    // A name runs to the end of its line, blanks included, so ".timestamp old" must not be taken
    // for .timestamp. An empty printout gives no loss whatever the size. The archive case has the
    // same 7 extra bytes as the second, but the "File:" line ahead of the header means that the
    // ELF image is a member and not the whole file, so nothing is reported.
    const LossCase cases[] = {
        {"image ends at the file's end", program, kImageEnd, std::nullopt},
        {"bytes after the section header table", program, kImageEnd + 7, trailing},
        {"allocated", withSection1(".signature", "[0000000000000002]: ALLOC"), kImageEnd,
         "signing would lose its own section .signature"},
        {"not allocated but in segments", withSection1(".timestamp", "[0000000000000000]: "),
         kImageEnd, "signing would lose its own section .timestamp"},
        {"a name with a blank is another name",
         withSection1(".timestamp old", "[0000000000000002]: ALLOC"), kImageEnd, std::nullopt},
        {"not an ELF file", "", 100, std::nullopt},
        {"an archive", "\nFile: lib.a(a.o)\n" + program, kImageEnd + 7, std::nullopt},
    };
    for (const LossCase& c : cases) {
        // Compares optionals, so a missing message and an unexpected one both fail; the case's
        // description tells which printout it was.
        EXPECT_EQ(signingLoss(c.printout, c.fileSize), c.expected) << c.what;
    }
}

}  // namespace
