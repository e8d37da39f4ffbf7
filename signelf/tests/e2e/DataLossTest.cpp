// Signing rewrites the whole file with objcopy: inputs whose bytes that
// rewrite would change or drop are refused untouched; separate debug files,
// whose segments hold none of their bytes, sign and verify; an input that this
// user may not read fails at once.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "Elf.h"
#include "ElfLayout.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;

std::string hex(std::uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> compileArgs;
    // Spoils the program as a build, a patch, an installer or a running
    // system might, and returns the refusal that signing must give.
    std::function<std::string(const std::string& elf)> spoil;
    // How the built file runs: itself, or not at all (its interpreter is made up).
    enum class Runs { itself, never } runs = Runs::itself;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DataLoss : public SignElfTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DataLoss, SigningRefusesAndLeavesTheFileAsItWas) {
    const RefusalCase& c = GetParam();
    const std::string elf = compile(dir_, "program", c.compileArgs);
    const std::string message = c.spoil(elf);
    const std::string before = readFile(elf);
    const auto runIt = [&] {
        return c.runs == RefusalCase::Runs::never ? RunResult{} : run({elf, {}, {}, {}});
    };
    const RunResult ranBefore = runIt();

    const RunResult result = sign(elf, pfx("leaf-rsa2048"));

    EXPECT_EQ(result.err, "qvsignelf error: " + message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(readFile(elf), before);
    const RunResult ranAfter = runIt();
    EXPECT_EQ(ranAfter.out, ranBefore.out) << "the program behaves as before";
    EXPECT_EQ(ranAfter.exitCode, ranBefore.exitCode);
}

using Spoiler = std::function<std::string(const std::string&)>;

Spoiler appending(const std::string& bytes) {
    return [bytes](const std::string& elf) {
        writeFile(elf, readFile(elf) + bytes);
        return "signing would lose " + std::to_string(bytes.size()) +
               " bytes after the end of the ELF image";
    };
}

std::string changedSegment(std::size_t index, std::uint64_t offset) {
    return "signing would change segment " + std::to_string(index) + " at file offset " +
           hex(offset);
}

// The loadable segment whose file bytes hold the offset.
std::optional<std::size_t> segmentHolding(const ElfLayout& layout, std::uint64_t offset) {
    for (std::size_t i = 0; i < layout.segments.size(); ++i) {
        const Elf64_Phdr& segment = layout.segments[i];
        if (segment.p_type == PT_LOAD && segment.p_offset <= offset &&
            offset < segment.p_offset + segment.p_filesz) {
            return i;
        }
    }
    return std::nullopt;
}

// Halves .rodata in its header: the loaded bytes of its second half, the
// greeting among them, belong to no section then, and objcopy zeroes them.
std::string shortenRodata(const std::string& elf) {
    const Section rodata = section(elf, ".rodata");
    const std::uint64_t kept = rodata.size / 2;
    setSectionSize(elf, ".rodata", kept);
    const std::string bytes = readFile(elf).substr(rodata.offset + kept, rodata.size - kept);
    const std::uint64_t changed = rodata.offset + kept + bytes.find_first_not_of('\0');
    return changedSegment(segmentHolding(elfLayout(elf), changed).value(), changed);
}

// Writes the bytes into the first gap between sections of the executable
// segment that is long enough: a patch after linking, or fill that repeats
// one unit.
Spoiler patchingCodeGap(const std::string& patch) {
    return [patch](const std::string& elf) {
        const ElfLayout layout = elfLayout(elf);
        for (const ByteRange& gap : layout.gaps) {
            if (gap.end - gap.begin < patch.size()) continue;
            const std::optional<std::size_t> index = segmentHolding(layout, gap.begin);
            if (!index || (layout.segments[*index].p_flags & PF_X) == 0) continue;
            overwrite(elf, gap.begin, patch);
            return changedSegment(*index, gap.begin);
        }
        throw std::runtime_error("no gap of " + std::to_string(patch.size()) + " bytes in code");
    };
}

std::string dataBeforeSectionHeaders(const std::string& elf) {
    const std::uint64_t table = elfLayout(elf).sectionHeaders.begin;
    insertBeforeSectionHeaders(elf, std::string(64, 'D'));
    return "signing would lose 64 bytes that no section holds, at file offset " + hex(table);
}

// The line after a refused change of a program header.
const std::string kLoadedLayoutAdvice =
    "This file cannot be signed without changing what is loaded: objcopy, which signing "
    "rewrites it with, would lay out its segments otherwise. A build with another linker, "
    "or with other link options, may sign.";

// Changes the first program header of that type (and flags); returns its
// index.
std::size_t changeFirstSegment(const std::string& elf, std::uint32_t type, std::uint32_t flags,
                               const std::function<void(Elf64_Phdr&)>& change) {
    std::size_t index = 0;
    changeSegment(
        elf,
        [&](const Elf64_Phdr& segment) {
            const bool picked = segment.p_type == type && (segment.p_flags & flags) == flags;
            if (!picked) ++index;
            return picked;
        },
        change);
    return index;
}

// Changes a field of the first program header of that type (and flags) to
// a value that objcopy recomputes from the sections.
Spoiler changingSegment(std::uint32_t type, std::uint32_t flags, const char* field,
                        const std::function<void(Elf64_Phdr&)>& change) {
    return [=](const std::string& elf) {
        const std::size_t index = changeFirstSegment(elf, type, flags, change);
        return "signing would change program header " + std::to_string(index) + " field " + field +
               "\n" + kLoadedLayoutAdvice;
    };
}

// A patch in code that the checks refuse, and a PT_GNU_STACK that no loader
// reads the file bytes of, whose p_offset + p_filesz passes 2^64: the tool
// cannot read that header, so it refuses the file before it looks further.
std::string stackHeaderPastTwoToThe64(const std::string& elf) {
    patchingCodeGap("\xde\xad\xbe")(elf);
    const std::size_t index = changeFirstSegment(elf, PT_GNU_STACK, 0, [](Elf64_Phdr& segment) {
        segment.p_offset = 0xfffffffffffff000;
        segment.p_filesz = 0x2000;
    });
    return "signing cannot read program header " + std::to_string(index) +
           ": p_offset + p_filesz passes 2^64";
}

// Code in the zero padding after the executable segment, up to its
// alignment: no linker writes it there, and objcopy would zero it.
std::string codeInThePaddingAfterCode(const std::string& elf) {
    const ElfLayout layout = elfLayout(elf);
    for (const Elf64_Phdr& segment : layout.segments) {
        if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
        const std::uint64_t end = segment.p_offset + segment.p_filesz;
        const std::uint64_t padded =
            (end + segment.p_align - 1) / segment.p_align * segment.p_align;
        for (const ByteRange& gap : layout.gaps) {
            if (gap.begin > end || end >= gap.end) continue;
            const std::uint64_t stop = std::min(gap.end, padded);
            std::string code;
            for (std::uint64_t at = end; at < stop; ++at) code += "\xb0\x07\xc3\x90"[at % 4];
            overwrite(elf, end, code);
            return "signing would lose " + std::to_string(code.size()) +
                   " bytes that no section holds, at file offset " + hex(end);
        }
    }
    throw std::runtime_error("no padding after the executable segment");
}

// Drops the section header table from the ELF header, as sstrip does.
std::string withoutSectionHeaderTable(const std::string& elf) {
    overwrite(elf, offsetof(Elf64_Ehdr, e_shoff), std::string(sizeof(Elf64_Off), '\0'));
    return "signing needs the section header table, and the file has none";
}

// A section of a type that objcopy drops.
Spoiler addingSectionOfType(std::uint32_t type) {
    return [type](const std::string& elf) {
        const std::string contents = elf + ".contents";
        writeFile(contents, "kept by the build\n");
        runOrThrow({"/usr/bin/objcopy", {"--add-section", ".qvkept=" + contents, elf}, {}, {}});
        setSectionType(elf, ".qvkept", type);
        return std::string("signing would change section .qvkept: it is gone");
    };
}

// A section added as signing adds its own, but alone: no signing left it.
Spoiler addingLone(const std::string& name) {
    return [name](const std::string& elf) {
        const std::string contents = elf + ".contents";
        writeFile(contents, "made by the build\n");
        runOrThrow({"/usr/bin/objcopy",
                    {"--add-section", name + "=" + contents, "--set-section-flags",
                     name + "=noload,readonly", elf},
                    {},
                    {}});
        return "signing would lose its own section " + name;
    };
}

Spoiler unchanged(const std::string& message) {
    return [message](const std::string&) { return message; };
}

const std::vector<std::string> kHello = {fixtureSource("hello.c")};

INSTANTIATE_TEST_SUITE_P(
    Inputs, DataLoss,
    ::testing::Values(
        RefusalCase{"AppendedPayload", kHello, appending(std::string(4096, 'P'))},
        RefusalCase{"NoSectionHeaderTable", kHello, withoutSectionHeaderTable},
        RefusalCase{"LoadedBytesOutsideEverySection", kHello, shortenRodata},
        RefusalCase{"PatchInACodeGap", kHello, patchingCodeGap("\xde\xad\xbe")},
        RefusalCase{"RepeatedUnitInACodeGap", kHello, patchingCodeGap("ADCBADCB")},
        RefusalCase{"DataBeforeTheSectionHeaders", kHello, dataBeforeSectionHeaders},
        RefusalCase{"StackHeaderPastTwoToThe64", kHello, stackHeaderPastTwoToThe64},
        RefusalCase{"CodeInThePaddingAfterCode", kHello, codeInThePaddingAfterCode},
        RefusalCase{"HeapReservedPastBss", kHello,
                    changingSegment(PT_LOAD, PF_W, "p_memsz",
                                    [](Elf64_Phdr& segment) { segment.p_memsz += 0x10000; })},
        RefusalCase{"SegmentAlignedBelowAPage", kHello,
                    changingSegment(PT_LOAD, PF_W, "p_offset",
                                    [](Elf64_Phdr& segment) { segment.p_align = 0x10; })},
        RefusalCase{"LargerThreadLocalBlock",
                    {fixtureSource("tls.c")},
                    changingSegment(PT_TLS, 0, "p_memsz",
                                    [](Elf64_Phdr& segment) { segment.p_memsz += 0x40; })},
        RefusalCase{"ShlibSection", kHello, addingSectionOfType(SHT_SHLIB)},
        RefusalCase{"SymtabShndxSection", kHello, addingSectionOfType(SHT_SYMTAB_SHNDX)},
        RefusalCase{"AddedTimestampSection", kHello, addingLone(".timestamp")},
        RefusalCase{"AddedCaChainSection", kHello, addingLone(".cachain")},
        // readelf prints the interpreter path where program header rows
        // stand; a path that reads like one hides no byte.
        RefusalCase{
            "InterpreterPathLikeAProgramHeader",
            {"-Wl,--dynamic-linker=/opt/ld 0x0 0x0 0x0 0xffffff 0x0 0x0", fixtureSource("hello.c")},
            appending(std::string(17, 'I')),
            RefusalCase::Runs::never},
        RefusalCase{"OwnLoadedTimestampSection",
                    {"-DOWN_TIMESTAMP", fixtureSource("own-section.c")},
                    unchanged("signing would lose its own section .timestamp")},
        RefusalCase{"OwnNoteNamedCaChain",
                    {"-DOWN_CACHAIN", fixtureSource("own-section.c")},
                    unchanged("signing would lose its own section .cachain")}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A separate debug file keeps the program headers of its program, whose
// segments hold no byte of it: objcopy keeps every section, so it signs.
class DataLossInputs : public SignElfTest {};

TEST_F(DataLossInputs, DebugFilesSignAndVerify) {
    const std::string debug = dir_.path("hello.debug");
    runOrThrow({"/usr/bin/objcopy", {"--only-keep-debug", Fixtures::get().hello, debug}, {}, {}});
    std::vector<std::string> files = {debug};
    std::error_code ignored;
    for (const auto& entry :
         std::filesystem::recursive_directory_iterator("/usr/lib/debug/.build-id", ignored)) {
        if (files.size() == 3) break;
        if (entry.path().extension() == ".debug" && entry.is_regular_file()) {
            files.push_back(copyOf(entry.path(), "real" + std::to_string(files.size()) + ".debug"));
        }
    }
    for (const std::string& file : files) {
        const RunResult signing = sign(file, pfx("leaf-rsa2048"));
        EXPECT_EQ(signing.err, "") << file;
        EXPECT_EQ(signing.out, "Signing complete.\n") << file;
        EXPECT_EQ(verify(file).out, "Verified OK\n") << file;
    }
    if (files.size() == 1) {
        std::cout << "NOTE: no debug file under /usr/lib/debug/.build-id; only one made here\n";
    }
}

// The tool opens the input itself before any command runs: a file that this
// user may not read fails with the path and the system's reason.
TEST_F(DataLossInputs, UnreadableInputFailsWithTheSystemsReason) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: needs root to run the tool as another user";
    }
    const std::string elf = signedCopy();
    chmod(elf.c_str(), 0600);
    chmod(dir_.path("").c_str(), 0755);
    chmod(tempDir_.c_str(), 01777);
    // The signer file must not be what fails.
    const std::string signer = dir_.path("signer.pfx");
    copyFile(pfx("leaf-rsa2048"), signer);
    chmod(signer.c_str(), 0644);
    const std::string before = readFile(elf);
    for (const std::vector<std::string>& operation :
         {signingArgs(elf, signer), std::vector<std::string>{"--verify", "-i", elf},
          std::vector<std::string>{"--print-certs", "-i", elf}}) {
        Invocation tool = invocation(operation);
        tool.args.insert(tool.args.begin(),
                         {"--reuid=nobody", "--regid=nogroup", "--clear-groups", tool.program});
        tool.program = "/usr/bin/setpriv";
        const RunResult result = run(tool);
        EXPECT_EQ(result.err, "qvsignelf error: cannot open '" + elf + "': Permission denied\n")
            << operation.front();
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exitCode, 255);
    }
    EXPECT_EQ(readFile(elf), before);
}

}  // namespace
}  // namespace qvtest
