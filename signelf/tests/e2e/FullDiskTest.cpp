// A disk that fills up right before the commit: the new file beside the
// input claims its room first, so the input stays as it was, with nothing
// beside it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Elf.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// A disk of its own, small enough to fill.
class FullDisk : public SignElfTest {
  protected:
    void SetUp() override {
        SignElfTest::SetUp();
        if (IsSkipped()) return;
        if (!tmpfs_.failure().empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << tmpfs_.failure();
    }

    std::string disk_ = dir_.makeDir("disk");
    Tmpfs tmpfs_{disk_, "2m"};
};

// The fault fills the input's disk right before the commit. The private
// directory is on another file system, so the commit copies the signed file
// into a new file beside the input, which claims its room before it writes a
// byte: it fails, and the file is as it was, with no copy kept.
TEST_F(FullDisk, CommitThatFindsNoRoomChangesNothing) {
    // The unsigned program grows by pages when it is signed.
    const std::string elf = disk_ + "/hello";
    copyFile(Fixtures::get().hello, elf);
    const std::string before = readFile(elf);
    Environment env =
        fault("^objcopy --update-section \\.signature",
              "cat /dev/zero > \"$QV_FAULT_FILL\" 2>/dev/null; df -k \"$QV_FAULT_FILL\" | "
              "awk 'NR == 2 { print $4 }' > \"$QV_FAULT_LOG\"");
    env.push_back({"QV_FAULT_FILL", disk_ + "/fill"});

    const RunResult result = run(invocation(resigningArgs(elf), env));
    std::filesystem::remove(disk_ + "/fill");

    EXPECT_THAT(injectedSteps(), ElementsAre(StartsWith("objcopy --update-section .signature")));
    EXPECT_EQ(readFile(faultLog_), "0\n") << "the disk was not full";
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.err, "qvsignelf error: writing the signed file into '" + disk_ +
                              "': No space left on device\n");
    EXPECT_EQ(readFile(elf), before);
    EXPECT_THAT(listDirectory(disk_), ElementsAre("hello"));
    expectTempDirClean();
}

}  // namespace
}  // namespace qvtest
