// Commands that stop, or that ignore SIGTERM: the run still ends within 10
// seconds, with the file as it was and nothing left behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <string>

#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

struct StopCase {
    const char* name;
    // Run by the fault shell before the first command after the first edit; it
    // writes the fault log once it is ready for the signal.
    const char* action;
    // Sent once the action is ready; 0 sends none.
    int signalNumber;
    const char* message;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedCommand : public SignElfTest, public ::testing::WithParamInterface<StopCase> {};

// A command that is stopped, or that ignores SIGTERM, still lets the run end
// within 10 seconds: undone, cleaned up, status 255.
TEST_P(StoppedCommand, RunEndsWithinTenSeconds) {
    const StopCase& c = GetParam();
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    Process signing(
        invocation(resigningArgs(elf), fault("^objcopy --add-section \\.certificate", c.action)));
    ASSERT_TRUE(
        waitUntil([&] { return std::filesystem::exists(faultLog_); }, std::chrono::seconds(60)));
    const auto start = Clock::now();
    if (c.signalNumber != 0) {
        ASSERT_EQ(kill(signing.pid(), c.signalNumber), 0);
    }
    const RunResult result = signing.wait();

    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(readFile(elf), before);
    EXPECT_THAT(injectedSteps(), ElementsAre(StartsWith("objcopy --add-section .certificate")));
    expectTempDirClean();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StoppedCommand,
    ::testing::Values(StopCase{"StoppedWithoutSignal", "touch \"$QV_FAULT_LOG\"; kill -STOP $$", 0,
                               "stopped while executing objcopy --add-section .certificate"},
                      StopCase{"StoppedThenTerminated", "touch \"$QV_FAULT_LOG\"; kill -STOP $$",
                               SIGTERM, "interrupted: Terminated"},
                      StopCase{
                          "IgnoresTermThenInterrupted",
                          "trap '' TERM INT; touch \"$QV_FAULT_LOG\"; while :; do sleep 1; done",
                          SIGINT, "interrupted: Interrupt"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace qvtest
