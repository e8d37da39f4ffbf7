// Runs that end early: a signal of any kind from outside or from a command, a
// signal during a flow's clean-up, signals ignored or blocked by the caller, an
// output that nobody reads, a killed tool and commands that stop. Whatever ends
// the run, the file is as before, nothing is left behind, and the run ends soon.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

std::string interrupted(int signalNumber) {
    return std::string("qvsignelf error: interrupted: ") + strsignal(signalNumber) + "\n";
}

class Interruption : public SignElfTest {};

// Every signal that would end the tool, with or without a core file, ends a
// signing as SIGINT does, whether it comes from outside while the server delays
// its answer or from a command: undone, cleaned up, status 255, no core file.
TEST_F(Interruption, EverySignalThatWouldEndTheToolIsAnInterruption) {
    rlimit core{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    const rlimit before = core;
    core.rlim_cur = core.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
    const std::string elf = signedCopy();
    const std::string original = readFile(elf);
    const std::string work = dir_.makeDir("cores");

    for (const int signalNumber :
         {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGSEGV, SIGRTMIN + 2}) {
        for (const bool fromACommand : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signalNumber)) +
                         (fromACommand ? " from a command" : " from outside"));
            std::filesystem::remove(faultRecord_);
            TsaServer slow({1, "reject", 2.0});
            const Environment env = fromACommand
                                        ? fault("^objcopy --add-section \\.certificate",
                                                "kill -" + std::to_string(signalNumber) + " $PPID")
                                        : Environment{};
            Process signing(invocation(resigningArgs(elf, {"-t", slow.url()}), env),
                            StartOptions{work, Output::captured});
            if (!fromACommand) {
                ASSERT_TRUE(slow.waitForRequests(1, 60)) << "the tool never asked the server";
                ASSERT_EQ(kill(signing.pid(), signalNumber), 0);
            }
            const RunResult result = signing.wait();

            EXPECT_EQ(result.exitCode, 255);
            EXPECT_THAT(result.err, HasSubstr(interrupted(signalNumber)));
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(readFile(elf), original);
            expectTempDirClean();
            EXPECT_THAT(listDirectory(work), IsEmpty()) << "no core file";
            if (fromACommand) {
                EXPECT_THAT(injectedSteps(),
                            ElementsAre(StartsWith("objcopy --add-section .certificate")));
            }
        }
    }
    setrlimit(RLIMIT_CORE, &before);
}

// An output that nobody reads holds a run up only until a signal ends it.
TEST_F(Interruption, StalledStandardOutputDoesNotHoldUpAnInterruption) {
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    Process signing(invocation(resigningArgs(elf, {"-b"})), StartOptions{"", Output::stalledPipe});
    // The echo of the first command is in the pipe of one page that nobody
    // reads: from then on, the run waits for room to write its echo.
    ASSERT_TRUE(waitUntil([&] { return signing.unreadOutput() > 0; }, std::chrono::seconds(60)))
        << "the tool never wrote to the pipe";
    ASSERT_TRUE(signing.running());
    const auto start = Clock::now();
    ASSERT_EQ(kill(signing.pid(), SIGTERM), 0);
    const RunResult result = signing.wait();

    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, HasSubstr(interrupted(SIGTERM)));
    EXPECT_EQ(readFile(elf), before);
    expectTempDirClean();
}

// SigIgn masks that the fault shell logged, one per command.
std::vector<unsigned long long> ignoredMasks(const std::string& log) {
    std::istringstream lines(readFile(log));
    std::vector<unsigned long long> masks;
    for (std::string line; std::getline(lines, line);) {
        masks.push_back(std::stoull(line.substr(line.find(':') + 1), nullptr, 16));
    }
    return masks;
}

constexpr unsigned long long bit(int signalNumber) { return 1ULL << (signalNumber - 1); }

// Under nohup SIGHUP is ignored by the tool and by every command it runs; SIGPIPE,
// which the tool ignores for itself, is back to its default in the commands.
TEST_F(Interruption, SignalsIgnoredAtStartStayIgnored) {
    const Environment logMask = fault("", "grep SigIgn /proc/$$/status >> \"$QV_FAULT_LOG\"");
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(run(invocation(resigningArgs(elf), logMask)).exitCode, 0);
    EXPECT_THAT(injectedSteps(), Contains(StartsWith("openssl pkcs12 -nocerts")));
    const auto plain = ignoredMasks(faultLog_);
    ASSERT_FALSE(plain.empty());
    for (const auto mask : plain) {
        EXPECT_EQ(mask & (bit(SIGHUP) | bit(SIGPIPE)), 0U) << std::hex << mask;
    }

    std::filesystem::remove(faultLog_);
    std::filesystem::remove(faultRecord_);
    TsaServer slow({1, "reject", 1.0});
    Process signing(
        inside("/usr/bin/nohup", {}, invocation(resigningArgs(elf, {"-t", slow.url()}), logMask)));
    ASSERT_TRUE(slow.waitForRequests(1, 60));
    ASSERT_EQ(kill(signing.pid(), SIGHUP), 0);
    const RunResult result = signing.wait();

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Signing complete.\n");
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_THAT(injectedSteps(), Contains(StartsWith("openssl pkcs12 -nocerts")));
    const auto masks = ignoredMasks(faultLog_);
    ASSERT_FALSE(masks.empty());
    for (const auto mask : masks) {
        EXPECT_EQ(mask & (bit(SIGHUP) | bit(SIGPIPE)), bit(SIGHUP)) << std::hex << mask;
    }
}

// A caller that blocks every signal (some service managers and language
// runtimes do) can still interrupt the tool, and its commands start with no
// signal blocked.
TEST_F(Interruption, SignalsBlockedByTheCallerStillInterrupt) {
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    const std::string made = dir_.path("made");
    const Environment waitAtExport = fault(
        "^openssl pkcs12 -nocerts", "printf '%s\\n' \"$start_mask\" > \"$QV_FAULT_LOG\"; sleep 30");
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(strsignal(signalNumber));
        std::filesystem::remove(faultLog_);
        std::filesystem::remove(faultRecord_);
        Process signing(
            underCaller(invocation(resigningArgs(elf), waitAtExport), "--block-signals", made));
        ASSERT_TRUE(
            waitUntil([&] { return !textOf(faultLog_).empty(); }, std::chrono::seconds(60)));
        ASSERT_EQ(readFile(made), "block-signals\n");
        const auto start = Clock::now();
        ASSERT_EQ(kill(signing.pid(), signalNumber), 0);
        const RunResult result = signing.wait();

        EXPECT_LT(secondsSince(start), 10.0);
        EXPECT_EQ(result.exitCode, 255);
        EXPECT_THAT(result.err, HasSubstr(interrupted(signalNumber)));
        EXPECT_TRUE(readFile(elf) == before);
        EXPECT_EQ(readFile(faultLog_), "SigBlk:\t0000000000000000\n");
        EXPECT_THAT(injectedSteps(), ElementsAre(StartsWith("openssl pkcs12 -nocerts")));
        expectTempDirClean();
    }
}

struct CleanUpCase {
    const char* name;
    bool signing;
    std::vector<std::string> otherModes;
    // Standard output: the listing's when empty.
    std::string out;
};

// A signal during a flow's clean-up, after its result line, leaves that result
// as it is; no later flow starts then, and the run fails, also after the last.
TEST_F(Interruption, SignalDuringTheCleanUpEndsTheRunAfterThatFlow) {
    // The clean-up is the one command that is rm -f alone.
    const Environment signalAtCleanUp = fault("^rm -f [^;]*$", "kill -TERM $PPID");
    const CleanUpCase cases[] = {
        {"signing", true, {}, "Signing complete.\n"},
        {"verification", false, {"-v"}, "Verified OK\n"},
        {"signing, then verification", true, {"-v"}, "Signing complete.\n"},
        {"listing, then signing", true, {"--print-certs"}, ""}};
    for (const CleanUpCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string elf = signedCopy();
        const std::string before = readFile(elf);
        const std::string listing = qvsignelf({"--print-certs", "-i", elf}).out;
        std::vector<std::string> args = c.otherModes;
        args.insert(args.end(), {"-i", elf});
        if (c.signing) args = resigningArgs(elf, c.otherModes);
        std::filesystem::remove(faultRecord_);

        const RunResult result = qvsignelf(args, signalAtCleanUp);

        // One clean-up ran: that of the flow that the signal ended the run after.
        EXPECT_THAT(injectedSteps(), ElementsAre(StartsWith("rm -f ")));
        EXPECT_EQ(result.out, c.out.empty() ? listing : c.out);
        EXPECT_EQ(result.exitCode, 255) << result.err;
        EXPECT_THAT(result.err, HasSubstr(interrupted(SIGTERM)));
        const bool signedNow = c.out == "Signing complete.\n";
        EXPECT_EQ(readFile(elf) != before, signedNow);
        EXPECT_EQ(verify(elf).out, "Verified OK\n");
    }
}

// Killed as by timeout -s KILL or the OOM killer, the tool takes its running
// commands with it: here the pipeline that waits for a server that never
// answers.
TEST_F(Interruption, KilledToolLeavesNoCommandBehind) {
    const std::string elf = signedCopy();
    TsaServer hanging({0, "hang", 0, 0});
    const std::string mark = dir_.path("killed-run");
    Process signing(invocation(resigningArgs(elf, {"-t", hanging.url()}), {{"QV_RUN_MARK", mark}}));
    ASSERT_TRUE(hanging.waitForRequests(1, 60));
    ASSERT_THAT(processesWhose("environ", mark), Contains(HasSubstr(" curl: ")));

    ASSERT_EQ(kill(signing.pid(), SIGKILL), 0);
    EXPECT_EQ(signing.wait().exitCode, 128 + SIGKILL);
    EXPECT_THAT(processesLeftWhose("environ", mark, std::chrono::seconds(20)), IsEmpty());
}

// A stopped command is found without /proc too, from the leader's own stop
// reports: here /proc is an empty tmpfs in a mount namespace of the run's own.
TEST_F(Interruption, StoppedCommandIsFoundWithoutProc) {
    if (kSanitized) {
        GTEST_SKIP() << "SKIPPED LOUDLY: the sanitizer runtime of this build reads its options "
                        "and runs its leak check through /proc";
    }
    if (geteuid() != 0 || run({"/usr/bin/unshare", {"-m", "true"}, {}, {}}).exitCode != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: no mount namespace of its own (needs root and unshare)";
    }
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    const Invocation tool = inside(
        "/usr/bin/unshare",
        {"-m", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\""},
        invocation(resigningArgs(elf), fault("^objcopy --add-section \\.certificate",
                                             "ls -A /proc > \"$QV_FAULT_LOG\"; kill -STOP $$")));
    const auto start = Clock::now();

    const RunResult result = run(tool);

    EXPECT_LT(secondsSince(start), 60.0);
    ASSERT_THAT(injectedSteps(), ElementsAre(StartsWith("objcopy --add-section .certificate")))
        << result.err;
    EXPECT_EQ(readFile(faultLog_), "") << "/proc must be empty for the run";
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err,
                HasSubstr("stopped while executing objcopy --add-section .certificate"));
    EXPECT_EQ(readFile(elf), before);
    expectTempDirClean();
}

// A command that a CPU limiter stops and resumes again and again is making
// progress: it is not reported as stopped. The limiter logs each stop that it
// saw take hold.
TEST_F(Interruption, CommandStoppedAndResumedFromOutsideIsNotFailed) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string limiter =
        "(i=0; while [ $i -lt 40 ] && kill -STOP $$; do sleep 0.3; "
        "grep -q '^State:.T' /proc/$$/status && echo stopped >> \"$QV_FAULT_LOG\"; "
        "sleep 0.3; kill -CONT $$; sleep 0.1; i=$((i+1)); done) >/dev/null 2>&1 & sleep 5";

    const RunResult result =
        qvsignelf(resigningArgs(elf), fault("^openssl pkcs12 -nocerts", limiter));

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Signing complete.\n");
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_THAT(injectedSteps(), ElementsAre(StartsWith("openssl pkcs12 -nocerts")));
    const std::string stops = textOf(faultLog_);
    EXPECT_GE(std::count(stops.begin(), stops.end(), '\n'), 2) << "the limiter never stopped it";
}

}  // namespace
}  // namespace qvtest
