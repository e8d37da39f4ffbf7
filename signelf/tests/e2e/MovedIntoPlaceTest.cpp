// A new file moved under the input's name before any objcopy step of a
// signing is never written: objcopy edits only the private copy, and the run
// fails at its next command or at the commit.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "Elf.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct MoveCase {
    const char* name;
    // The objcopy step before which a new file is moved under the input's name.
    const char* step;
};

void PrintTo(const MoveCase& c, std::ostream* os) { *os << c.name; }

class MovedIntoPlace : public SignElfTest, public ::testing::WithParamInterface<MoveCase> {};

// objcopy edits the private copy only: a file moved under the input's name
// before any of its steps is never written, and the run fails at the next
// command (or at the commit) without touching the file it locked either.
TEST_P(MovedIntoPlace, FileMovedUnderTheNameIsNeverWritten) {
    const MoveCase& c = GetParam();
    const std::string elf = copyOf(Fixtures::get().hello, "app");
    const std::string original = readFile(elf);
    const std::string next = dir_.path("next");
    writeFile(next, "the next build");
    TsaServer tsa;
    Environment env = fault(c.step,
                            "ln \"$QV_FAULT_INPUT\" \"$QV_FAULT_INPUT.old\" && "
                            "mv \"$QV_FAULT_NEXT\" \"$QV_FAULT_INPUT\"");
    env.insert(env.end(), {{"QV_FAULT_INPUT", elf}, {"QV_FAULT_NEXT", next}});

    const RunResult result =
        qvsignelf(signingArgs(elf, pfx("leaf-rsa2048"), {"-t", tsa.url()}), env);

    ASSERT_EQ(injectedSteps().size(), 1U) << result.err;
    EXPECT_THAT(injectedSteps().front(), MatchesRegex(std::string(c.step) + ".*"));
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err,
                HasSubstr("qvsignelf error: '" + elf + "' was replaced while it was signed"));
    EXPECT_EQ(readFile(elf), "the next build");
    EXPECT_EQ(readFile(elf + ".old"), original);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, MovedIntoPlace,
    ::testing::Values(MoveCase{"RemoveSections", "^objcopy --remove-section"},
                      MoveCase{"AddCertificate", "^objcopy --add-section \\.certificate"},
                      MoveCase{"AddCaChain", "^objcopy --add-section \\.cachain"},
                      MoveCase{"AddSignature", "^objcopy --add-section \\.signature"},
                      MoveCase{"AddTimestamp", "^objcopy --add-section \\.timestamp"},
                      MoveCase{"UpdateTimestamp", "^objcopy --update-section \\.timestamp"},
                      MoveCase{"UpdateSignature", "^objcopy --update-section \\.signature"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace qvtest
