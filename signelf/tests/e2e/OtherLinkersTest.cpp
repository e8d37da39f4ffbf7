// Programs of other linkers and compilers, and of another architecture, whose
// layout objcopy only tidies up: they sign, verify, run and sign again.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Elf.h"
#include "ElfLayout.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

// The program as it is run: one named by its path where it can be run, any
// other the first of that name on $PATH; empty when there is none.
std::string programPath(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return access(program.c_str(), X_OK) == 0 ? program : std::string();
    }
    const char* path = std::getenv("PATH");
    std::istringstream folders(path == nullptr ? "" : path);
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + program;
        if (!folder.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// A program that signing must keep signing: how it is built and run.
struct ProgramCase {
    const char* name;
    // Programs that must be installed, or the case is skipped: by name, to be
    // found on PATH, or by path.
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
        runOrThrow({programPath(compiler), args, {}, {}});
        return dir.path("hello");
    };
}

// go build with the flags, with a home, a build cache and a module path of
// the test's own.
std::function<std::string(const TempDir&)> goBuild(std::vector<std::string> flags) {
    return [flags](const TempDir& dir) {
        std::vector<std::string> args = {"build", "-o", dir.path("hello")};
        args.insert(args.end(), flags.begin(), flags.end());
        args.push_back(fixtureSource("hello.go"));
        runOrThrow({programPath("go"),
                    args,
                    {},
                    {{"HOME", dir.path("")},
                     {"GOCACHE", dir.path("go-cache")},
                     {"GOPATH", dir.path("go-path")}}});
        return dir.path("hello");
    };
}

// The hello program followed by one zero byte, as some libraries end: page
// padding that no loader reads.
std::string withTrailingZero(const TempDir& dir) {
    const std::string elf = cc({})(dir);
    writeFile(elf, readFile(elf) + std::string(1, '\0'));
    return elf;
}

// The hello program whose PT_GNU_RELRO holds more file bytes than memory, into
// the data after it, as Go's programs linked statically by an external linker
// end it: objcopy cuts its p_filesz, which no loader reads.
std::string withRelroPastItsMemory(const TempDir& dir) {
    const std::string elf = cc({})(dir);
    changeSegment(
        elf, [](const Elf64_Phdr& segment) { return segment.p_type == PT_GNU_RELRO; },
        [](Elf64_Phdr& segment) { segment.p_filesz += 0x10; });
    return elf;
}

// Debian's Rust compiler, which scripts/setup.sh installs; not one that a
// toolchain manager may have put before it on PATH.
const std::string kDebianRustc = "/usr/bin/rustc";

std::string buildRust(const TempDir& dir) {
    runOrThrow({kDebianRustc, {"-O", "-o", dir.path("hello"), fixtureSource("hello.rs")}, {}, {}});
    return dir.path("hello");
}

// objcopy drops lld's zero padding and trap fill between sections, two bytes
// of a static glibc program's symbol table, Go's section header table and
// section name table in its segments, and zero padding after the image;
// it moves the offset of a PT_TLS without file bytes, cuts a PT_GNU_RELRO's
// p_filesz, and gives Go's symbol-versioning sections their types: nothing
// the program needs.
class OtherLinkers : public SignElfTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(OtherLinkers, SignVerifyRunAndSignAgain) {
    const ProgramCase& c = GetParam();
    for (const std::string& program : c.needs) {
        if (programPath(program).empty()) {
            GTEST_SKIP() << "SKIPPED LOUDLY: " << program
                         << " is not installed (scripts/setup.sh installs it)";
        }
    }
    const std::string elf = c.build(dir_);
    std::vector<std::string> runWords = c.runner;
    runWords.push_back(elf);
    const Invocation running{
        programPath(runWords.front()).empty() ? runWords.front() : programPath(runWords.front()),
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
        ProgramCase{"OneTrailingZeroByte", {}, withTrailingZero, {}},
        ProgramCase{"RelroPastItsMemory", {}, withRelroPastItsMemory, {}},
        // Go's release builds, as most projects make them.
        ProgramCase{"Go", {"go"}, goBuild({}), {}},
        ProgramCase{"GoTrimpath", {"go"}, goBuild({"-trimpath"}), {}},
        ProgramCase{"GoStripped", {"go"}, goBuild({"-ldflags=-s -w"}), {}},
        ProgramCase{"GoPie", {"go"}, goBuild({"-buildmode=pie"}), {}},
        ProgramCase{
            "GoStatic", {"go"}, goBuild({"-ldflags=-linkmode=external -extldflags=-static"}), {}},
        ProgramCase{"GoStaticLld",
                    {"go", "ld.lld"},
                    goBuild({"-ldflags=-linkmode=external -extldflags '-static -fuse-ld=lld'"}),
                    {}},
        ProgramCase{"Rust", {kDebianRustc}, buildRust, {}},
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

}  // namespace
}  // namespace qvtest
