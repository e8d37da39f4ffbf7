// Signing rewrites the whole file with objcopy: inputs whose bytes that
// rewrite would change or drop are refused untouched, and programs whose
// layout objcopy only tidies up still sign, verify and run, on every
// architecture that objcopy reads.
#include <elf.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "Elf.h"
#include "ElfLayout.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

std::string hex(std::uint64_t value) {
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

// The program on $PATH, or empty.
std::string onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path == nullptr ? "" : path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + program;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

struct RefusalCase {
    const char* name;
    std::vector<std::string> compileArgs;
    // Spoils the program as a build, a patch or an installer might, and
    // returns the refusal that signing must give.
    std::function<std::string(const std::string& elf)> spoil;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DataLoss : public SignElfTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DataLoss, SigningRefusesAndLeavesTheFileAsItWas) {
    const RefusalCase& c = GetParam();
    const std::string elf = compile(dir_, "program", c.compileArgs);
    const std::string message = c.spoil(elf);
    const std::string before = readFile(elf);

    const RunResult result = sign(elf, pfx("leaf-rsa2048"));

    EXPECT_EQ(result.err, "qvsignelf error: " + message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(readFile(elf), before);
}

std::function<std::string(const std::string&)> appending(const std::string& bytes) {
    return [bytes](const std::string& elf) {
        writeFile(elf, readFile(elf) + bytes);
        return "signing would lose " + std::to_string(bytes.size()) +
               " bytes after the end of the ELF image";
    };
}

// Halves .rodata in its header: the loaded bytes of its second half, the
// greeting among them, belong to no section then.
std::string shortenRodata(const std::string& elf) {
    const Section rodata = section(elf, ".rodata");
    const std::uint64_t kept = rodata.size / 2;
    setSectionSize(elf, ".rodata", kept);
    const std::string bytes = readFile(elf).substr(rodata.offset + kept, rodata.size - kept);
    const std::uint64_t first = bytes.find_first_not_of('\0');
    const std::uint64_t last = bytes.find_last_not_of('\0');
    return "signing would lose " + std::to_string(last - first + 1) +
           " bytes of a loaded segment that no loaded section holds, at file offset " +
           hex(rodata.offset + kept + first);
}

std::string dataBeforeSectionHeaders(const std::string& elf) {
    const std::uint64_t table = elfLayout(elf).sectionHeaders.begin;
    insertBeforeSectionHeaders(elf, std::string(64, 'D'));
    return "signing would lose 64 bytes that no section holds, at file offset " + hex(table);
}

// A section added as signing adds its own, but alone: no signing left it.
std::function<std::string(const std::string&)> addingLone(const std::string& name) {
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

std::function<std::string(const std::string&)> unchanged(const std::string& message) {
    return [message](const std::string&) { return message; };
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DataLoss,
    ::testing::Values(
        RefusalCase{
            "AppendedPayload", {fixtureSource("hello.c")}, appending(std::string(4096, 'P'))},
        RefusalCase{
            "OneTrailingZeroByte", {fixtureSource("hello.c")}, appending(std::string(1, '\0'))},
        RefusalCase{"LoadedBytesOutsideEverySection", {fixtureSource("hello.c")}, shortenRodata},
        RefusalCase{
            "DataBeforeTheSectionHeaders", {fixtureSource("hello.c")}, dataBeforeSectionHeaders},
        RefusalCase{"AddedTimestampSection", {fixtureSource("hello.c")}, addingLone(".timestamp")},
        RefusalCase{"AddedCaChainSection", {fixtureSource("hello.c")}, addingLone(".cachain")},
        // readelf prints the interpreter path where program header rows
        // stand; a path that reads like one hides no byte.
        RefusalCase{
            "InterpreterPathLikeAProgramHeader",
            {"-Wl,--dynamic-linker=/opt/ld 0x0 0x0 0x0 0xffffff 0x0 0x0", fixtureSource("hello.c")},
            appending(std::string(17, 'I'))},
        RefusalCase{"OwnLoadedTimestampSection",
                    {"-DOWN_TIMESTAMP", fixtureSource("own-section.c")},
                    unchanged("signing would lose its own section .timestamp")},
        RefusalCase{"OwnNoteNamedCaChain",
                    {"-DOWN_CACHAIN", fixtureSource("own-section.c")},
                    unchanged("signing would lose its own section .cachain")}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A program that signing must keep signing: how it is built and run.
struct ProgramCase {
    const char* name;
    // Programs that must be installed, or the case is skipped.
    std::vector<std::string> needs;
    std::function<std::string(const TempDir& dir)> build;
    // The words that run the built program before its path.
    std::vector<std::string> runner;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

std::function<std::string(const TempDir&)> cc(std::vector<std::string> flags) {
    return [flags](const TempDir& dir) {
        std::vector<std::string> args = flags;
        args.push_back(fixtureSource("hello.c"));
        return compile(dir, "hello", args);
    };
}

std::function<std::string(const TempDir&)> with(const std::string& compiler,
                                                std::vector<std::string> flags) {
    return [compiler, flags](const TempDir& dir) {
        std::vector<std::string> args = flags;
        args.insert(args.end(), {fixtureSource("hello.c"), "-o", dir.path("hello")});
        runOrThrow({onPath(compiler), args, {}, {}});
        return dir.path("hello");
    };
}

std::string buildGo(const TempDir& dir) {
    runOrThrow({onPath("go"),
                {"build", "-o", dir.path("hello"), fixtureSource("hello.go")},
                {},
                {{"HOME", dir.path("")},
                 {"GOCACHE", dir.path("go-cache")},
                 {"GOPATH", dir.path("go-path")}}});
    return dir.path("hello");
}

std::string buildRust(const TempDir& dir) {
    runOrThrow(
        {onPath("rustc"), {"-O", "-o", dir.path("hello"), fixtureSource("hello.rs")}, {}, {}});
    return dir.path("hello");
}

// objcopy drops lld's zero padding and trap fill between sections, two bytes
// of a static glibc program's symbol table and Go's section header table in
// its text segment: nothing the program needs.
class OtherLinkers : public SignElfTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(OtherLinkers, SignVerifyRunAndSignAgain) {
    const ProgramCase& c = GetParam();
    for (const std::string& program : c.needs) {
        if (onPath(program).empty()) {
            GTEST_SKIP() << "SKIPPED LOUDLY: " << program
                         << " is not installed (scripts/setup.sh installs the C toolchains)";
        }
    }
    const std::string elf = c.build(dir_);
    std::vector<std::string> runWords = c.runner;
    runWords.push_back(elf);
    const Invocation running{
        onPath(runWords.front()).empty() ? runWords.front() : onPath(runWords.front()),
        std::vector<std::string>(runWords.begin() + 1, runWords.end()),
        {},
        {}};
    ASSERT_EQ(run(running).out, kHelloLine) << "the program runs before signing";

    const RunResult signing = sign(elf, pfx("leaf-rsa2048"));
    EXPECT_EQ(signing.err, "");
    ASSERT_EQ(signing.out, "Signing complete.\n");
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_EQ(run(running).out, kHelloLine);

    // The sections of the first signing are the tool's own: they are replaced.
    const RunResult again = sign(elf, pfx("leaf-ec256"));
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, "Signing complete.\n");
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_EQ(run(running).out, kHelloLine);
}

const std::vector<std::string> kAarch64Runner = {"qemu-aarch64", "-L", "/usr/aarch64-linux-gnu"};

INSTANTIATE_TEST_SUITE_P(
    Programs, OtherLinkers,
    ::testing::Values(
        ProgramCase{"Lld", {"ld.lld"}, cc({"-fuse-ld=lld"}), {}},
        ProgramCase{
            "LldSeparateCode", {"ld.lld"}, cc({"-fuse-ld=lld", "-Wl,-z,separate-code"}), {}},
        ProgramCase{"Static", {}, cc({"-static"}), {}},
        ProgramCase{"StaticPie", {}, cc({"-static-pie"}), {}},
        ProgramCase{"Go", {"go"}, buildGo, {}}, ProgramCase{"Rust", {"rustc"}, buildRust, {}},
        ProgramCase{"Aarch64",
                    {"aarch64-linux-gnu-gcc", "qemu-aarch64"},
                    with("aarch64-linux-gnu-gcc", {}),
                    kAarch64Runner},
        ProgramCase{
            "Aarch64LldSeparateCode",
            {"clang", "ld.lld", "aarch64-linux-gnu-gcc", "qemu-aarch64"},
            with("clang", {"--target=aarch64-linux-gnu", "-fuse-ld=lld", "-Wl,-z,separate-code"}),
            kAarch64Runner}),
    [](const auto& instance) { return std::string(instance.param.name); });

// An objcopy built for one architecture cannot read another's files: the
// tool says so in objcopy's words, whatever it was asked to do.
class UnreadableByObjcopy : public SignElfTest {
  protected:
    // The hello program as an aarch64 file, as far as objcopy can tell.
    std::string foreignProgram() const {
        const std::string elf = copyOf(Fixtures::get().hello);
        removeSection(elf, ".note.gnu.property");
        std::string bytes = readFile(elf);
        const std::uint16_t machine = EM_AARCH64;
        bytes.replace(offsetof(Elf64_Ehdr, e_machine), sizeof machine,
                      reinterpret_cast<const char*>(&machine), sizeof machine);
        writeFile(elf, bytes);
        return elf;
    }

    // A folder whose objcopy is the single-architecture one, when it cannot
    // read the file.
    std::string singleArchitectureObjcopy(const std::string& elf) {
        for (const char* candidate :
             {"/usr/bin/x86_64-linux-gnu-objcopy.single", "/usr/bin/x86_64-linux-gnu-objcopy"}) {
            if (access(candidate, X_OK) != 0) continue;
            const RunResult reading =
                run({candidate, {"--dump-section", ".text=/dev/null", elf, "/dev/null"}, {}, {}});
            if (reading.err.find("Unable to recognise the format") == std::string::npos) continue;
            const std::string folder = dir_.makeDir("single");
            runOrThrow({"/bin/ln", {"-s", candidate, folder + "/objcopy"}, {}, {}});
            return folder;
        }
        return {};
    }

    Environment pathFirst(const std::string& folder) const {
        return {{"PATH", folder + ":" + std::getenv("PATH")}};
    }
};

TEST_F(UnreadableByObjcopy, SigningVerificationAndListingReportObjcopysReason) {
    const std::string elf = foreignProgram();
    const std::string single = singleArchitectureObjcopy(elf);
    if (single.empty()) {
        GTEST_SKIP() << "SKIPPED LOUDLY: no single-architecture x86_64-linux-gnu-objcopy that "
                        "refuses an aarch64 file";
    }
    const std::string before = readFile(elf);
    const std::string reason = "Unable to recognise the format of the input file";

    const RunResult refused = qvsignelf(signingArgs(elf, pfx("leaf-rsa2048")), pathFirst(single));
    EXPECT_THAT(refused.err,
                StartsWith("qvsignelf error: error executing objcopy --remove-section="));
    EXPECT_THAT(refused.err, HasSubstr(reason));
    EXPECT_EQ(refused.exitCode, 255);
    EXPECT_EQ(readFile(elf), before);

    // The objcopy of every architecture signs it.
    const RunResult signing = sign(elf, pfx("leaf-rsa2048"));
    ASSERT_EQ(signing.out, "Signing complete.\n") << signing.err;
    EXPECT_EQ(verify(elf).out, "Verified OK\n");

    // Verification names the failed command; the listing has its own words.
    const std::pair<std::vector<std::string>, const char*> operations[] = {
        {{"--verify", "-i", elf}, "qvsignelf error: error executing objcopy --dump-section "},
        {{"--print-certs", "-i", elf}, "Unable to get certificates.\nobjcopy: "}};
    for (const auto& [operation, start] : operations) {
        const RunResult result = qvsignelf(operation, pathFirst(single));
        EXPECT_THAT(result.err, StartsWith(start)) << operation.front();
        EXPECT_THAT(result.err, HasSubstr(reason)) << operation.front();
        EXPECT_THAT(result.err, Not(HasSubstr("openssl"))) << operation.front();
        EXPECT_EQ(result.exitCode, 255);
    }
}

}  // namespace
}  // namespace qvtest
