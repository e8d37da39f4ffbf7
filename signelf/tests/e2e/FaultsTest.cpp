// Runs off the happy path: a closed output, ignored signals, runs on one file at
// once, time-stamp servers that hang, flood or vanish, names that look like
// options, a full disk, commands that stop, a terminal, a killed tool, signals
// of every kind, and what the process list shows. Whatever happens, the file is never lost, success
// is never reported over a broken file, and every run ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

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
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// True in the sanitizer build, whose programs need /proc for themselves.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

bool waitFor(const std::string& path, double timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    while (!std::filesystem::exists(path)) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// One word of POSIX shell syntax.
std::string quoted(const std::string& word) {
    std::string text = "'";
    for (const char c : word) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class Faults : public SignElfTest {
  protected:
    // The fixture signed with one key; the runs under test sign with another, so
    // that a signing that was not undone shows in the bytes.
    std::string signedCopy(const std::string& name = "hello") const {
        const std::string elf = copyOf(Fixtures::get().hello, name);
        EXPECT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
        return elf;
    }

    std::vector<std::string> signArgs(const std::string& elf, std::vector<std::string> extra = {},
                                      const std::string& key = "leaf-rsa4096") const {
        return signingArgs(elf, pfx(key), std::move(extra));
    }

    // The fault shell runs the action before each command line that holds the text;
    // the action may touch the marker file, which tells the test it has started.
    Environment fault(const std::string& match, const std::string& action) const {
        return {{"SHELL", kFaultShell},
                {"QV_FAULT_MATCH", match},
                {"QV_FAULT_ACTION", action},
                {"QV_FAULT_MARK", marker_},
                {"QV_FAULT_LOG", dir_.path("fault.log")}};
    }

    std::string marker_ = dir_.path("fault-started");
};

// A reader that went away, or no output at all, makes the write of a result
// fail: the run fails, and a signing is undone.
TEST_F(Faults, ClosedStandardOutputFailsTheRunAndKeepsTheFile) {
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    const std::vector<std::vector<std::string>> runs = {
        signArgs(elf), signArgs(elf, {"-b"}), {"-v", "-i", elf}, {"--print-certs", "-i", elf}};
    const std::pair<Output, const char*> outputs[] = {{Output::brokenPipe, "Broken pipe"},
                                                      {Output::closed, "Bad file descriptor"}};

    for (const auto& [output, reason] : outputs) {
        for (const auto& args : runs) {
            const RunResult result = run(invocation(args), StartOptions{"", output});

            EXPECT_EQ(result.exitCode, 255) << ::testing::PrintToString(args);
            EXPECT_THAT(result.err, HasSubstr("qvsignelf error: writing to standard output: " +
                                              std::string(reason) + "\n"));
            EXPECT_EQ(readFile(elf), before) << ::testing::PrintToString(args);
            expectTempDirClean();
        }
    }
}

// An output that nobody reads holds a run up only until a signal ends it.
TEST_F(Faults, StalledStandardOutputDoesNotHoldUpAnInterruption) {
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    Process signing(invocation(signArgs(elf, {"-b"})), StartOptions{"", Output::stalledPipe});
    // The echo of the first commands fills the one page of the pipe.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(signing.running());
    const auto start = Clock::now();
    ASSERT_EQ(kill(signing.pid(), SIGTERM), 0);
    const RunResult result = signing.wait();

    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, HasSubstr("qvsignelf error: interrupted: Terminated\n"));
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
TEST_F(Faults, SignalsIgnoredAtStartStayIgnored) {
    const std::string log = dir_.path("fault.log");
    const Environment logMask = fault("", "grep SigIgn /proc/$$/status >> \"$QV_FAULT_LOG\"");
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(run(invocation(signArgs(elf), logMask)).exitCode, 0);
    for (const auto mask : ignoredMasks(log)) {
        EXPECT_EQ(mask & (bit(SIGHUP) | bit(SIGPIPE)), 0U) << std::hex << mask;
    }

    std::filesystem::remove(log);
    TsaServer slow({1, "reject", 1.0});
    Invocation nohup = invocation(signArgs(elf, {"-t", slow.url()}), logMask);
    nohup.args.insert(nohup.args.begin(), nohup.program);
    nohup.program = "/usr/bin/nohup";
    Process signing(nohup);
    ASSERT_TRUE(slow.waitForRequests(1, 60));
    ASSERT_EQ(kill(signing.pid(), SIGHUP), 0);
    const RunResult result = signing.wait();

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Signing complete.\n");
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    const auto masks = ignoredMasks(log);
    ASSERT_FALSE(masks.empty());
    for (const auto mask : masks) {
        EXPECT_EQ(mask & (bit(SIGHUP) | bit(SIGPIPE)), bit(SIGHUP)) << std::hex << mask;
    }
}

// Five signings of one file at once, one with a server that never grants, and
// verifications meanwhile: the runs take turns, the failure undoes only its own
// changes, and every verification sees a whole signed file.
TEST_F(Faults, RunsOnOneFileTakeTurns) {
    const std::string elf = signedCopy();
    TsaServer granting;
    TsaServer refusing({0, "reject", 0});
    const char* keys[] = {"leaf-rsa2048", "leaf-rsa3072", "leaf-rsa4096", "leaf-ec256", "direct"};
    std::vector<std::unique_ptr<Process>> signings;
    std::vector<std::unique_ptr<Process>> verifications;
    for (int i = 0; i < 5; ++i) {
        const std::string url = i == 2 ? refusing.url() : granting.url();
        signings.push_back(
            std::make_unique<Process>(invocation(signArgs(elf, {"-t", url}, keys[i]))));
        verifications.push_back(std::make_unique<Process>(invocation({"-v", "-i", elf})));
    }

    for (int i = 0; i < 5; ++i) {
        const RunResult result = signings[i]->wait();
        if (i == 2) {
            EXPECT_EQ(result.exitCode, 255);
            EXPECT_THAT(result.err, HasSubstr("qvsignelf error:  timestamping error.\n"));
        } else {
            EXPECT_EQ(result.exitCode, 0) << keys[i] << ": " << result.err;
            EXPECT_EQ(result.out, "Signing complete.\n") << keys[i];
        }
    }
    for (auto& verification : verifications) {
        const RunResult result = verification->wait();
        EXPECT_EQ(result.out, "Verified OK\n") << result.err;
        EXPECT_EQ(result.exitCode, 0);
    }
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_EQ(independentlyVerify(elf).exitCode, 0) << independentlyVerify(elf).out;
    expectTempDirClean();
}

struct ServerCase {
    const char* name;
    TsaBehaviour behaviour;
    bool signs;
    // Why the first attempt failed, as the tool says at once; every attempt
    // fails so when the signing fails.
    const char* attemptFailure;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class FaultyServer : public Faults, public ::testing::WithParamInterface<ServerCase> {};

// A reply must come within 60 seconds and hold at most 1 MiB, and an attempt
// never takes the reply of an earlier one as its own. Each failed attempt says
// why as it fails.
TEST_P(FaultyServer, AttemptsEndAndReadOnlyTheirOwnReply) {
    const ServerCase& c = GetParam();
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    TsaServer tsa(c.behaviour);

    const RunResult result = qvsignelf(signArgs(elf, {"-t", tsa.url()}));

    const std::string failed = "qvsignelf: time-stamp attempt ";
    EXPECT_THAT(result.err, HasSubstr(failed + "1 of 4 failed: " + c.attemptFailure));
    if (c.signs) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.err, Not(HasSubstr(failed + "2 of 4")));
        EXPECT_EQ(verify(elf).out, "Verified OK\n");
        EXPECT_THAT(independentlyVerify(elf).out, HasSubstr("timestamp: OK"));
    } else {
        EXPECT_EQ(result.exitCode, 255);
        EXPECT_THAT(result.err, HasSubstr(failed + "4 of 4 failed: " + c.attemptFailure));
        EXPECT_THAT(result.err, HasSubstr("\nqvsignelf error:  timestamping error.\n"));
        EXPECT_EQ(readFile(elf), before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FaultyServer,
    ::testing::Values(
        ServerCase{"HangsOnce", {2, "hang", 0, 0}, true, "curl: (28) Operation timed out after 6"},
        ServerCase{"RejectsOnce", {2, "reject", 0, 0}, true, "Status: Rejected.\n"},
        ServerCase{"FloodsEveryTime", {0, "flood", 0, 0}, false, "the reply exceeds 1 MiB\n"},
        ServerCase{"PadsEveryGrant", {1, "reject", 0, 0, true}, false, "the reply exceeds 1 MiB\n"},
        ServerCase{"GrantsOnceThenVanishes",
                   {1, "reject", 0, 1},
                   false,
                   "curl: (7) Failed to connect to 127.0.0.1"},
        ServerCase{"AnswersWithAnHttpError",
                   {0, "http", 0, 0},
                   false,
                   "curl: (22) The requested URL returned error: 503\n"},
        ServerCase{"AnswersWithAPage",
                   {0, "page", 0, 0},
                   false,
                   "the reply is not a time-stamp response but begins '<html> <body>Down for "
                   "maintenance</body> </html>'\n"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// Relative names that begin with "-" or "@" reach every tool as "./-..." or
// "./@...": objcopy reads "@app" as the options in the file "app".
TEST_F(Faults, NamesThatLookLikeOptionsStayPaths) {
    struct Names {
        const char* input;
        const char* certificate;
        const char* tempDir;
    };
    for (const Names& names : {Names{"--help", "-v.pfx", "-t"}, Names{"-s", "--version", "-b"},
                               Names{"@app", "@key.pfx", "@tmp"}}) {
        const std::string work = dir_.makeDir(std::string("cwd") + names.input);
        copyFile(Fixtures::get().hello, work + "/" + names.input);
        copyFile(pfx("leaf-rsa2048"), work + "/" + names.certificate);
        std::filesystem::create_directory(work + "/" + names.tempDir);
        for (const std::string name : {names.input, names.certificate, names.tempDir}) {
            if (name[0] == '@') writeFile(work + "/" + name.substr(1), "--strip-all\n");
        }
        const auto inWork = [&](std::vector<std::string> args) {
            return run(invocation(std::move(args)), StartOptions{work, Output::captured});
        };

        const RunResult signing = inWork({"-b", "-s", "-i", names.input, "-f", names.certificate,
                                          "-p", pki().passPhrase(), "-d", names.tempDir});
        const RunResult verification = inWork({"-v", "-i", names.input, "-d", names.tempDir});

        EXPECT_EQ(signing.exitCode, 0) << signing.out << signing.err;
        EXPECT_THAT(signing.out, HasSubstr("--remove-section=.timestamp './" +
                                           std::string(names.input) + "'\n"));
        EXPECT_THAT(signing.out, HasSubstr("-in './" + std::string(names.certificate) + "'"));
        EXPECT_EQ(verification.out, "Verified OK\n") << verification.err;
        EXPECT_TRUE(listDirectory(work + "/" + names.tempDir).empty());
    }
}

TEST_F(Faults, OptionLikeServerIsRefusedBeforeAnyCommand) {
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);

    const RunResult result = qvsignelf(signArgs(elf, {"-b", "-t", "-o/tmp/qv-written"}));

    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.out, "") << "no command may have run";
    EXPECT_EQ(result.err,
              "qvsignelf error: invalid time-stamp server '-o/tmp/qv-written': it must not begin "
              "with '-'\n");
    EXPECT_EQ(readFile(elf), before);
}

// A program that is running cannot be rewritten; objcopy says so at step 1, and
// there is nothing to put back.
TEST_F(Faults, RunningProgramIsRefusedWithoutARestore) {
    const std::string program = dir_.path("sleep");
    copyFile("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    Process running({program, {"30"}, {}, {}});
    while (readFile("/proc/" + std::to_string(running.pid()) + "/cmdline").rfind(program, 0) != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    const RunResult result = qvsignelf(signArgs(program));

    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, HasSubstr("Text file busy"));
    EXPECT_THAT(result.err, Not(HasSubstr("restoring")));
}

// A disk of its own, small enough to fill: a tmpfs mount, which needs root.
class FullDisk : public Faults {
  protected:
    void SetUp() override {
        Faults::SetUp();
        if (IsSkipped()) return;
        if (mount("tmpfs", disk_.c_str(), "tmpfs", 0, "size=2m") != 0) {
            GTEST_SKIP() << "SKIPPED LOUDLY: cannot mount a tmpfs (needs root): "
                         << std::strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) umount2(disk_.c_str(), MNT_DETACH);
    }

    std::string disk_ = dir_.makeDir("disk");
    bool mounted_ = false;
};

// The fault fills the disk while the signing runs. A restore that writes over
// the file's own bytes needs no space; one that cannot write them keeps the
// original in the private directory and says where.
TEST_F(FullDisk, FailedRestoreKeepsTheOriginal) {
    const std::string fill = "cat /dev/zero > \"$QV_FAULT_FILL\" 2>/dev/null; ";
    for (const bool cutShort : {false, true}) {
        const std::string elf = disk_ + "/hello";
        copyFile(Fixtures::get().hello, elf);
        ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
        const std::string before = readFile(elf);
        Environment env = fault("openssl dgst -sha512 -sign",
                                (cutShort ? ": > \"$QV_FAULT_INPUT\"; " : "") + fill +
                                    "echo 'No space left on device' >&2; exit 1");
        env.insert(env.end(), {{"QV_FAULT_FILL", disk_ + "/fill"}, {"QV_FAULT_INPUT", elf}});

        const RunResult result = run(invocation(signArgs(elf), env));
        std::filesystem::remove(disk_ + "/fill");

        EXPECT_EQ(result.exitCode, 255);
        std::smatch kept;
        const bool said = std::regex_search(result.err, kept,
                                            std::regex("its original bytes are kept in '([^']*)'"));
        if (!cutShort) {
            EXPECT_FALSE(said) << result.err;
            EXPECT_EQ(readFile(elf), before);
            expectTempDirClean();
            continue;
        }
        ASSERT_TRUE(said) << result.err;
        EXPECT_THAT(result.err, HasSubstr("restoring the input failed: "));
        EXPECT_EQ(readFile(kept[1]), before);
        const std::string keptDir = std::filesystem::path(kept[1].str()).parent_path();
        EXPECT_THAT(listDirectory(keptDir), ElementsAre("input.orig")) << "no key may stay";
        std::filesystem::remove_all(keptDir);
    }
}

struct StopCase {
    const char* name;
    // Run by the fault shell in place of the first command after the first edit.
    const char* action;
    // Sent once the action has started; 0 sends none.
    int signalNumber;
    const char* message;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class StoppedCommand : public Faults, public ::testing::WithParamInterface<StopCase> {};

// A command that is stopped, or that ignores SIGTERM, still lets the run end
// within 10 seconds: undone, cleaned up, status 255.
TEST_P(StoppedCommand, RunEndsWithinTenSeconds) {
    const StopCase& c = GetParam();
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    Process signing(
        invocation(signArgs(elf), fault("objcopy --add-section .certificate", c.action)));
    ASSERT_TRUE(waitFor(marker_, 60));
    const auto start = Clock::now();
    if (c.signalNumber != 0) {
        ASSERT_EQ(kill(signing.pid(), c.signalNumber), 0);
    }
    const RunResult result = signing.wait();

    EXPECT_LT(secondsSince(start), 10.0);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, HasSubstr(c.message));
    EXPECT_EQ(readFile(elf), before);
    expectTempDirClean();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, StoppedCommand,
    ::testing::Values(StopCase{"StoppedWithoutSignal", "touch \"$QV_FAULT_MARK\"; kill -STOP $$", 0,
                               "stopped while executing objcopy --add-section .certificate"},
                      StopCase{"StoppedThenTerminated", "touch \"$QV_FAULT_MARK\"; kill -STOP $$",
                               SIGTERM, "interrupted: Terminated"},
                      StopCase{
                          "IgnoresTermThenInterrupted",
                          "trap '' TERM INT; touch \"$QV_FAULT_MARK\"; while :; do sleep 1; done",
                          SIGINT, "interrupted: Interrupt"}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A SHELL whose start-up sets up the terminal (stty) signs under a terminal as
// without one: commands have no controlling terminal and read /dev/null, so
// the terminal cannot stop them.
TEST_F(Faults, ShellThatSetsUpTheTerminalSignsUnderOne) {
    if (access("/usr/bin/script", X_OK) != 0 ||
        run({"/usr/bin/script", {"-qec", "true", "/dev/null"}, {}, {}}).exitCode != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: no pseudo-terminal through script(1)";
    }
    const std::string elf = copyOf(Fixtures::get().hello);
    const Invocation tool = invocation(
        signArgs(elf), fault("", "stty sane 2>/dev/null; { stty sane </dev/tty; } 2>/dev/null"));
    std::string commandLine = "exec " + quoted(tool.program);
    for (const std::string& word : tool.args) commandLine += " " + quoted(word);
    const auto start = Clock::now();

    const RunResult result =
        run({"/usr/bin/script", {"-qec", commandLine, "/dev/null"}, {}, tool.env});

    EXPECT_LT(secondsSince(start), 60.0);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_THAT(result.out, HasSubstr("Signing complete."));
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    expectTempDirClean();
}

// The file's text; empty when it cannot be read, as for a process that ended.
std::string textOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The names of the processes whose environment holds the text.
std::vector<std::string> processesWith(const std::string& text) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        if (!std::isdigit(static_cast<unsigned char>(entry.path().filename().string()[0]))) {
            continue;
        }
        if (textOf(entry.path() / "environ").find(text) != std::string::npos) {
            const std::string name = textOf(entry.path() / "comm");
            names.push_back(name.substr(0, name.find('\n')));
        }
    }
    return names;
}

// Killed as by timeout -s KILL or the OOM killer, the tool takes its running
// commands with it: here the pipeline that waits for a server that never
// answers.
TEST_F(Faults, KilledToolLeavesNoCommandBehind) {
    const std::string elf = signedCopy();
    TsaServer hanging({0, "hang", 0, 0});
    const std::string mark = dir_.path("killed-run");
    Process signing(invocation(signArgs(elf, {"-t", hanging.url()}), {{"QV_RUN_MARK", mark}}));
    ASSERT_TRUE(hanging.waitForRequests(1, 60));
    ASSERT_THAT(processesWith(mark), Contains("curl"));

    ASSERT_EQ(kill(signing.pid(), SIGKILL), 0);
    EXPECT_EQ(signing.wait().exitCode, 128 + SIGKILL);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!processesWith(mark).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    EXPECT_THAT(processesWith(mark), IsEmpty());
}

// Waits up to the timeout for no process to hold the mark in its environment.
bool processesEndWithin(const std::string& mark, std::chrono::seconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!processesWith(mark).empty()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A caller of its own, from the support programs, starts the tool with a fault
// of its host or caller in place and writes what it made to this file.
Invocation underCaller(Invocation tool, const std::string& fault, const std::string& made) {
    tool.args.insert(tool.args.begin(), {fault, "--mark", made, "--", tool.program});
    tool.program = kCaller;
    return tool;
}

// Where close_range is missing (Linux before 5.9) or refused (a container's
// seccomp profile), the run's processes still hold only what they need: the
// caller's output pipe reaches its end when the tool does, as out=$(...) needs,
// and nothing of the run stays behind.
TEST_F(Faults, WithoutCloseRangeNothingOfTheRunStaysBehind) {
    for (const std::string refusal : {"ENOSYS", "EPERM"}) {
        const std::string elf = copyOf(Fixtures::get().hello);
        const std::string mark = dir_.path("run-" + refusal);
        const std::string made = dir_.path("made-" + refusal);
        Invocation tool = underCaller(invocation(signArgs(elf), {{"QV_RUN_MARK", mark}}),
                                      "--refuse-close-range=" + refusal, made);
        tool.args.insert(tool.args.begin(),
                         {"-c", "out=$(\"$0\" \"$@\") || exit; printf %s \"$out\"", tool.program});
        tool.program = "/bin/sh";
        Process caller(tool);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (caller.running() && Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_FALSE(caller.running()) << refusal << ": the output never reached its end";
        const RunResult result = caller.wait();
        if (result.exitCode == 125) GTEST_SKIP() << "SKIPPED LOUDLY: " << result.err;

        EXPECT_EQ(readFile(made), "refuse-close-range=" + refusal + "\n");
        EXPECT_EQ(result.exitCode, 0) << refusal << ": " << result.err;
        EXPECT_EQ(result.out, "Signing complete.");
        EXPECT_TRUE(processesEndWithin(mark, std::chrono::seconds(5)))
            << refusal << ": " << ::testing::PrintToString(processesWith(mark));
    }
}

// A caller that blocks every signal (some service managers and language
// runtimes do) can still interrupt the tool, and its commands start with no
// signal blocked.
TEST_F(Faults, SignalsBlockedByTheCallerStillInterrupt) {
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    const std::string log = dir_.path("fault.log");
    const std::string made = dir_.path("made");
    const Environment waitAtExport = fault(
        "openssl pkcs12 -nocerts",
        "grep SigBlk /proc/$$/status > \"$QV_FAULT_LOG\"; touch \"$QV_FAULT_MARK\"; sleep 30");
    for (const int signalNumber : {SIGTERM, SIGINT, SIGHUP}) {
        std::filesystem::remove(marker_);
        Process signing(
            underCaller(invocation(signArgs(elf), waitAtExport), "--block-signals", made));
        ASSERT_TRUE(waitFor(marker_, 60)) << strsignal(signalNumber);
        ASSERT_EQ(readFile(made), "block-signals\n");
        const auto start = Clock::now();
        ASSERT_EQ(kill(signing.pid(), signalNumber), 0);
        const RunResult result = signing.wait();

        EXPECT_LT(secondsSince(start), 10.0) << strsignal(signalNumber);
        EXPECT_EQ(result.exitCode, 255) << strsignal(signalNumber);
        EXPECT_THAT(result.err, HasSubstr(std::string("qvsignelf error: interrupted: ") +
                                          strsignal(signalNumber) + "\n"));
        EXPECT_TRUE(readFile(elf) == before) << strsignal(signalNumber);
        EXPECT_EQ(readFile(log), "SigBlk:\t0000000000000000\n");
        expectTempDirClean();
    }
}

// A SHELL that cannot be executed fails the run with a message that names it;
// the file stays as it was.
TEST_F(Faults, ShellThatCannotRunIsNamed) {
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    const std::string notExecutable = dir_.path("not-executable");
    writeFile(notExecutable, "#!/bin/sh\n");
    std::filesystem::permissions(
        notExecutable, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const std::pair<std::string, const char*> shells[] = {
        {dir_.path("missing"), "No such file or directory"},
        {"", "No such file or directory"},
        {notExecutable, "Permission denied"},
        {dir_.makeDir("directory"), "Permission denied"}};
    for (const auto& [shell, reason] : shells) {
        for (const auto& args : {signArgs(elf), {"-v", "-i", elf}}) {
            const RunResult result = qvsignelf(args, {{"SHELL", shell}});

            EXPECT_EQ(result.err,
                      "qvsignelf error: cannot run the shell '" + shell + "': " + reason + "\n");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.exitCode, 255);
            EXPECT_TRUE(readFile(elf) == before) << "SHELL=" << shell;
        }
    }
}

// Every signal that would end the tool, with or without a core file, ends the
// signing as SIGINT does: undone, cleaned up, status 255, and no core file.
TEST_F(Faults, EverySignalThatWouldEndTheToolIsAnInterruption) {
    rlimit core{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    const rlimit before = core;
    core.rlim_cur = core.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &core), 0);
    const std::string elf = signedCopy();
    const std::string original = readFile(elf);
    const std::string work = dir_.makeDir("cores");

    for (const int signalNumber : {SIGQUIT, SIGUSR1, SIGSEGV, SIGRTMIN + 2}) {
        const Environment env = fault("objcopy --add-section .certificate",
                                      "kill -" + std::to_string(signalNumber) + " $PPID");

        const RunResult result = run(invocation(signArgs(elf), env), {work, Output::captured});

        EXPECT_EQ(result.exitCode, 255) << strsignal(signalNumber);
        EXPECT_THAT(result.err, HasSubstr(std::string("qvsignelf error: interrupted: ") +
                                          strsignal(signalNumber) + "\n"));
        EXPECT_EQ(readFile(elf), original) << strsignal(signalNumber);
        expectTempDirClean();
        EXPECT_THAT(listDirectory(work), IsEmpty()) << "no core file";
    }
    setrlimit(RLIMIT_CORE, &before);
}

// The tool's memory holds the pass phrase: it is not dumpable, which /proc
// shows to another user as its files belonging to root. Run as nobody, it is
// held up writing its help to a full pipe meanwhile.
TEST_F(Faults, ToolIsNotDumpable) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: running as another user needs root and setpriv(1)";
    }
    const std::string fillThenRun =
        "head -c 4096 /dev/zero; exec /usr/bin/setpriv --reuid=65534 "
        "--regid=65534 --clear-groups \"$0\" --help";
    Process helping({"/bin/sh", {"-c", fillThenRun, kSignElf}, {}, {}},
                    StartOptions{"", Output::stalledPipe});
    const std::string status = "/proc/" + std::to_string(helping.pid()) + "/status";
    const auto ownerOfStatus = [&] {
        struct stat owner {};
        return stat(status.c_str(), &owner) == 0 ? owner.st_uid : ~0U;
    };
    // Sleeping as qvsignelf means waiting for the pipe.
    const auto waiting = [&] {
        const std::string text = textOf(status);
        return text.find("Name:\tqvsignelf\n") != std::string::npos &&
               text.find("\nState:\tS") != std::string::npos;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!waiting() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waiting()) << textOf(status);

    EXPECT_THAT(textOf(status), HasSubstr("\nUid:\t65534\t"));
    EXPECT_EQ(ownerOfStatus(), 0U) << "a dumpable process's files belong to its user";
    kill(helping.pid(), SIGTERM);
    EXPECT_EQ(helping.wait().exitCode, 255);
}

// Standard error carries no result: closed, it changes nothing, though the
// echo of openssl ts has text for it.
TEST_F(Faults, ClosedStandardErrorDoesNotFailARun) {
    const std::string elf = copyOf(Fixtures::get().hello);
    TsaServer tsa;
    Invocation tool = invocation(signArgs(elf, {"-b", "-t", tsa.url()}));
    tool.args.insert(tool.args.begin(), {"-c", "exec \"$0\" \"$@\" 2>&-", tool.program});
    tool.program = "/bin/sh";

    const RunResult result = run(tool);

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.out, HasSubstr("\nSigning complete.\n"));
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    expectTempDirClean();
}

// A stopped command is found without /proc too, from the leader's own stop
// reports: here /proc is an empty tmpfs in a mount namespace of the run's own.
TEST_F(Faults, StoppedCommandIsFoundWithoutProc) {
    if (kSanitized) {
        GTEST_SKIP() << "SKIPPED LOUDLY: the sanitizer runtime of this build reads its options "
                        "and runs its leak check through /proc";
    }
    if (geteuid() != 0 || run({"/usr/bin/unshare", {"-m", "true"}, {}, {}}).exitCode != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: no mount namespace of its own (needs root and unshare)";
    }
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    const std::string log = dir_.path("fault.log");
    Invocation tool = invocation(
        signArgs(elf),
        fault("objcopy --add-section .certificate",
              "ls -A /proc > \"$QV_FAULT_LOG\"; touch \"$QV_FAULT_MARK\"; kill -STOP $$"));
    tool.args.insert(
        tool.args.begin(),
        {"-m", "/bin/sh", "-c", "mount -t tmpfs none /proc && exec \"$0\" \"$@\"", tool.program});
    tool.program = "/usr/bin/unshare";
    const auto start = Clock::now();

    const RunResult result = run(tool);

    EXPECT_LT(secondsSince(start), 60.0);
    ASSERT_TRUE(std::filesystem::exists(marker_)) << result.err;
    EXPECT_EQ(readFile(log), "") << "/proc must be empty for the run";
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err,
                HasSubstr("stopped while executing objcopy --add-section .certificate"));
    EXPECT_EQ(readFile(elf), before);
    expectTempDirClean();
}

// A command that a CPU limiter stops and resumes again and again is making
// progress: it is not reported as stopped.
TEST_F(Faults, CommandStoppedAndResumedFromOutsideIsNotFailed) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string limiter =
        "(i=0; while [ $i -lt 40 ] && kill -STOP $$; do sleep 0.6; kill -CONT $$; sleep 0.1; "
        "i=$((i+1)); done) >/dev/null 2>&1 & sleep 5";

    const RunResult result = qvsignelf(signArgs(elf), fault("openssl pkcs12 -nocerts", limiter));

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Signing complete.\n");
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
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
TEST_F(Faults, SignalDuringTheCleanUpEndsTheRunAfterThatFlow) {
    // Only the clean-up names ".tmp" before another file.
    const Environment signalAtCleanUp =
        fault("_.tmp' '", "touch \"$QV_FAULT_MARK\"; kill -TERM $PPID");
    const CleanUpCase cases[] = {
        {"signing", true, {}, "Signing complete.\n"},
        {"verification", false, {"-v"}, "Verified OK\n"},
        {"signing, then verification", true, {"-v"}, "Signing complete.\n"},
        {"listing, then signing", true, {"--print-certs"}, ""}};
    for (const CleanUpCase& c : cases) {
        const std::string elf = signedCopy();
        const std::string before = readFile(elf);
        const std::string listing = qvsignelf({"--print-certs", "-i", elf}).out;
        std::vector<std::string> args = c.otherModes;
        args.insert(args.end(), {"-i", elf});
        if (c.signing) args = signArgs(elf, c.otherModes);
        std::filesystem::remove(marker_);

        const RunResult result = qvsignelf(args, signalAtCleanUp);

        ASSERT_TRUE(std::filesystem::exists(marker_)) << c.name;
        EXPECT_EQ(result.out, c.out.empty() ? listing : c.out) << c.name;
        EXPECT_EQ(result.exitCode, 255) << c.name << ": " << result.err;
        EXPECT_THAT(result.err, HasSubstr("qvsignelf error: interrupted: Terminated\n"));
        const bool signedNow = c.out == "Signing complete.\n";
        EXPECT_EQ(readFile(elf) != before, signedNow) << c.name;
        EXPECT_EQ(verify(elf).out, "Verified OK\n") << c.name;
    }
}

// The process list shows the other words, and nothing of the pass phrase: neither
// its text nor its length.
TEST_F(Faults, ProcessListShowsNothingOfThePassPhrase) {
    const std::string elf = copyOf(Fixtures::get().hello);
    TsaServer slow({1, "reject", 1.0});
    const std::string& secret = pki().passPhrase();
    struct Form {
        std::vector<std::string> given;
        std::vector<std::string> shown;
    };
    const Form forms[] = {{{"-p", secret}, {"-p"}},
                          {{"--passphrase=" + secret}, {"--passphrase="}},
                          {{"-bp" + secret}, {"-bp"}}};
    int requests = 0;
    for (const Form& form : forms) {
        std::vector<std::string> args{"-s", "-i", elf, "-f", pfx("leaf-rsa2048")};
        args.insert(args.end(), form.given.begin(), form.given.end());
        args.insert(args.end(), {"-t", slow.url()});
        Process signing(invocation(args));
        ASSERT_TRUE(slow.waitForRequests(++requests, 60));
        const std::string cmdline = readFile("/proc/" + std::to_string(signing.pid()) + "/cmdline");
        requests += 1;
        const RunResult result = signing.wait();

        std::string expected = std::string(kSignElf) + " -d " + tempDir_ + " -s -i " + elf +
                               " -f " + pfx("leaf-rsa2048");
        for (const auto& word : form.shown) expected += " " + word;
        EXPECT_EQ(cmdline, expected + " -t " + slow.url() + '\0');
        EXPECT_EQ(result.exitCode, 0) << result.err;
    }
}

}  // namespace
}  // namespace qvtest
