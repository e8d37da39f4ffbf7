// Signing rewrites the whole file with objcopy: inputs whose bytes that
// rewrite would drop are refused untouched, and programs whose layout objcopy
// only tidies up still sign, verify and run.
#include <gtest/gtest.h>
#include <unistd.h>
#include <algorithm>

#include "Elf.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

struct RefusalCase {
    const char* name;
    std::vector<std::string> compileArgs;
    // Appended to the program after it is built, as installers and
    // self-extracting programs carry their payload.
    std::string appended;
    const char* message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class DataLoss : public SignElfTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(DataLoss, SigningRefusesAndLeavesTheFileAsItWas) {
    const RefusalCase& c = GetParam();
    const std::string elf = compile(dir_, "program", c.compileArgs);
    writeFile(elf, readFile(elf) + c.appended);
    const std::string before = readFile(elf);

    const RunResult result = sign(elf, pfx("leaf-rsa2048"));

    EXPECT_EQ(result.err, std::string("qvsignelf error: ") + c.message + "\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(readFile(elf), before);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, DataLoss,
    ::testing::Values(RefusalCase{"AppendedPayload",
                                  {fixtureSource("hello.c")},
                                  std::string(4096, 'P'),
                                  "signing would lose 4096 bytes after the end of the ELF image"},
                      RefusalCase{"OneTrailingZeroByte",
                                  {fixtureSource("hello.c")},
                                  std::string(1, '\0'),
                                  "signing would lose 1 bytes after the end of the ELF image"},
                      RefusalCase{"OwnLoadedTimestampSection",
                                  {"-DOWN_TIMESTAMP", fixtureSource("own-section.c")},
                                  "",
                                  "signing would lose its own section .timestamp"},
                      RefusalCase{"OwnNoteNamedCaChain",
                                  {"-DOWN_CACHAIN", fixtureSource("own-section.c")},
                                  "",
                                  "signing would lose its own section .cachain"}),
    [](const auto& instance) { return std::string(instance.param.name); });

struct LinkCase {
    const char* name;
    std::vector<std::string> flags;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// objcopy drops lld's zero padding and trap fill between sections and two
// bytes of a static glibc program's symbol table: nothing the program needs.
class OtherLinkers : public SignElfTest, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(OtherLinkers, SignVerifyRunAndSignAgain) {
    std::vector<std::string> args = GetParam().flags;
    const bool usesLld = std::find(args.begin(), args.end(), "-fuse-ld=lld") != args.end();
    if (usesLld && access("/usr/bin/ld.lld", X_OK) != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: missing /usr/bin/ld.lld (run scripts/setup.sh)";
    }
    args.push_back(fixtureSource("hello.c"));
    const std::string elf = compile(dir_, "hello", args);

    const RunResult signing = sign(elf, pfx("leaf-rsa2048"));
    EXPECT_EQ(signing.err, "");
    ASSERT_EQ(signing.out, "Signing complete.\n");
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_EQ(run({elf, {}, {}, {}}).out, kHelloLine);

    // The sections of the first signing are the tool's own: they are replaced.
    const RunResult again = sign(elf, pfx("leaf-ec256"));
    EXPECT_EQ(again.err, "");
    EXPECT_EQ(again.out, "Signing complete.\n");
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_EQ(run({elf, {}, {}, {}}).out, kHelloLine);
}

INSTANTIATE_TEST_SUITE_P(Programs, OtherLinkers,
                         ::testing::Values(LinkCase{"Lld", {"-fuse-ld=lld"}},
                                           LinkCase{"LldSeparateCode",
                                                    {"-fuse-ld=lld", "-Wl,-z,separate-code"}},
                                           LinkCase{"Static", {"-static"}}),
                         [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace qvtest
