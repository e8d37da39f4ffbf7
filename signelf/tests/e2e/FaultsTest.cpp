// Runs off the happy path: a closed output, names that look like options, a
// shell that cannot run or sets up a terminal, a host without close_range, a
// PID 1 that never reaps. Whatever happens, the file is never lost, success is
// never reported over a broken file, and every run ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include "CommandRunner.h"
#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

class Faults : public SignElfTest {};

// A reader that went away, or no output at all, makes the write of a result
// fail: the run fails. "Signing complete." is written only once the signed
// file has replaced the input, so a signing that cannot say so leaves the
// whole signed file; the other operations change nothing.
TEST_F(Faults, ClosedStandardOutputFailsTheRunAndKeepsTheFile) {
    const std::string elf = signedCopy();
    const std::vector<std::vector<std::string>> runs = {resigningArgs(elf),
                                                        resigningArgs(elf, {"-b"}),
                                                        {"-v", "-i", elf},
                                                        {"--print-certs", "-i", elf}};
    const std::pair<Output, const char*> outputs[] = {{Output::brokenPipe, "Broken pipe"},
                                                      {Output::closed, "Bad file descriptor"}};

    for (const auto& [output, reason] : outputs) {
        for (const auto& args : runs) {
            SCOPED_TRACE(::testing::PrintToString(args));
            const std::string before = readFile(elf);
            struct stat statusBefore {};
            ASSERT_EQ(stat(elf.c_str(), &statusBefore), 0);
            const RunResult result = run(invocation(args), StartOptions{"", output});
            struct stat status {};
            ASSERT_EQ(stat(elf.c_str(), &status), 0);

            EXPECT_EQ(result.exitCode, 255);
            EXPECT_THAT(result.err, HasSubstr("qvsignelf error: writing to standard output: " +
                                              std::string(reason) + "\n"));
            // A re-signing with the same key makes the same bytes: that the
            // signed file replaced the input shows in its inode. With -b the
            // build information is answered at once, and nothing else runs.
            const bool signs = args.front() == "-s" && args.back() != "-b";
            if (signs) {
                EXPECT_NE(status.st_ino, statusBefore.st_ino)
                    << "the signed file was not committed";
                EXPECT_EQ(verify(elf).out, "Verified OK\n");
            } else {
                EXPECT_EQ(status.st_ino, statusBefore.st_ino);
                EXPECT_EQ(readFile(elf), before);
            }
            expectTempDirClean();
        }
    }
}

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
        const RunResult echoed = inWork({"-b", "-v", "-i", names.input, "-d", names.tempDir});

        EXPECT_EQ(signing.exitCode, 0) << signing.out << signing.err;
        // Signing's tools read the saved original and edit the private copy.
        EXPECT_THAT(signing.out, HasSubstr("--remove-section=.timestamp './" +
                                           std::string(names.tempDir) + "/qvsignelf-"));
        EXPECT_THAT(signing.out, HasSubstr("-in './" + std::string(names.certificate) + "'"));
        EXPECT_THAT(echoed.out, HasSubstr(" './" + std::string(names.input) + "' "));
        EXPECT_EQ(verification.out, "Verified OK\n") << verification.err;
        EXPECT_TRUE(listDirectory(work + "/" + names.tempDir).empty());
    }
}

TEST_F(Faults, OptionLikeServerIsRefusedBeforeAnyCommand) {
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);

    const RunResult result = qvsignelf(resigningArgs(elf, {"-b", "-t", "-o/tmp/qv-written"}));

    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.out, "") << "no command may have run";
    EXPECT_EQ(result.err,
              "qvsignelf error: invalid time-stamp server '-o/tmp/qv-written': it must not begin "
              "with '-'\n");
    EXPECT_EQ(readFile(elf), before);

    // The refusal shows no password that the value holds.
    const RunResult withCredentials =
        qvsignelf(resigningArgs(elf, {"-t", "-u:hidden-word@127.0.0.1:9/"}));
    EXPECT_EQ(withCredentials.err,
              "qvsignelf error: invalid time-stamp server '-u:***@127.0.0.1:9/': it must not "
              "begin with '-'\n");
}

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
        resigningArgs(elf), fault("",
                                  "stty sane 2>/dev/null; { stty sane </dev/tty; } 2>/dev/null; "
                                  "echo \"terminal $?\" >> \"$QV_FAULT_LOG\""));
    std::string commandLine = "exec " + qvsignelf::shellQuote(tool.program);
    for (const std::string& word : tool.args) commandLine += " " + qvsignelf::shellQuote(word);
    const auto start = Clock::now();

    const RunResult result =
        run({"/usr/bin/script", {"-qec", commandLine, "/dev/null"}, {}, tool.env});

    EXPECT_LT(secondsSince(start), 60.0);
    EXPECT_EQ(result.exitCode, 0) << result.out;
    EXPECT_THAT(result.out, HasSubstr("Signing complete."));
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_THAT(injectedSteps(), Not(IsEmpty())) << "no command set up the terminal";
    // script's own shell, the first, set up its terminal; no command of the tool found one.
    const std::string setUps = textOf(faultLog_);
    const std::string scriptsOwn = "terminal 0\n";
    ASSERT_THAT(setUps, StartsWith(scriptsOwn));
    EXPECT_THAT(setUps.substr(scriptsOwn.size()), HasSubstr("terminal "));
    EXPECT_THAT(setUps.substr(scriptsOwn.size()), Not(HasSubstr("terminal 0")));
    expectTempDirClean();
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
        const Invocation tool = underCaller(invocation(resigningArgs(elf), {{"QV_RUN_MARK", mark}}),
                                            "--refuse-close-range=" + refusal, made);
        Process caller(
            inside("/bin/sh", {"-c", "out=$(\"$0\" \"$@\") || exit; printf %s \"$out\""}, tool));
        waitUntil([&] { return !caller.running(); }, std::chrono::seconds(60));
        ASSERT_FALSE(caller.running()) << refusal << ": the output never reached its end";
        const RunResult result = caller.wait();
        if (result.exitCode == 125) GTEST_SKIP() << "SKIPPED LOUDLY: " << result.err;

        EXPECT_EQ(readFile(made), "refuse-close-range=" + refusal + "\n");
        EXPECT_EQ(result.exitCode, 0) << refusal << ": " << result.err;
        EXPECT_EQ(result.out, "Signing complete.");
        EXPECT_THAT(processesLeftWhose("environ", mark, std::chrono::seconds(10)), IsEmpty())
            << refusal;
    }
}

// The children of a process, as "<pid> <state>", from every process's stat.
std::vector<std::string> childrenOf(pid_t parent) {
    std::vector<std::string> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = textOf(entry.path() / "stat");
        const auto nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos) continue;
        std::istringstream fields(stat.substr(nameEnd + 1));
        char state = '?';
        pid_t ppid = 0;
        fields >> state >> ppid;
        if (ppid == parent) children.push_back(entry.path().filename().string() + " " + state);
    }
    return children;
}

// Under a PID 1 that never reaps (a container's "sleep infinity"), a run's
// orphans stay as its zombies. Ten signings leave none: each reaps its
// watchdog before it ends. An orphan of the test's own shows that a zombie
// would be seen.
TEST_F(Faults, RunsUnderAPidOneThatNeverReapsLeaveNoZombie) {
    if (geteuid() != 0 || access("/usr/bin/unshare", X_OK) != 0 ||
        access("/usr/bin/nsenter", X_OK) != 0) {
        GTEST_SKIP()
            << "SKIPPED LOUDLY: a PID namespace of its own needs root, unshare and nsenter";
    }
    Process holder(
        {"/usr/bin/unshare", {"--fork", "--pid", "--mount-proc", "/bin/sleep", "600"}, {}, {}});
    std::vector<std::string> pidOne;
    waitUntil([&] { return !(pidOne = childrenOf(holder.pid())).empty() || !holder.running(); },
              std::chrono::seconds(30));
    if (pidOne.empty()) GTEST_SKIP() << "SKIPPED LOUDLY: unshare could not make a PID namespace";
    const pid_t init = std::stoi(pidOne.front());
    // The holder's root and folder too, which differ from the namespace's own
    // where the test runs in a chroot.
    const auto inNamespace = [&](const Invocation& inner) {
        return inside(
            "/usr/bin/nsenter",
            {"--target", std::to_string(init), "--pid", "--mount", "--root", "--wd", "--"}, inner);
    };
    ASSERT_EQ(run(inNamespace({"/bin/sh", {"-c", "sleep 0.1 & exit 0"}, {}, {}})).exitCode, 0);
    const auto oneZombie = [&] {
        const std::vector<std::string> children = childrenOf(init);
        return children.size() == 1 && children.front().back() == 'Z';
    };
    ASSERT_TRUE(waitUntil(oneZombie, std::chrono::seconds(10)))
        << "the orphan is no zombie of PID 1: " << ::testing::PrintToString(childrenOf(init));
    const std::vector<std::string> control = childrenOf(init);

    for (int i = 0; i < 10; ++i) {
        const std::string elf = copyOf(Fixtures::get().hello, "hello" + std::to_string(i));
        const RunResult result = run(inNamespace(invocation(resigningArgs(elf))));
        ASSERT_EQ(result.exitCode, 0) << result.err;
        ASSERT_EQ(result.out, "Signing complete.\n");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(childrenOf(init), control) << "the runs left processes to PID 1";
    expectTempDirClean();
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
        for (const auto& args : {resigningArgs(elf), {"-v", "-i", elf}}) {
            const RunResult result = qvsignelf(args, {{"SHELL", shell}});

            EXPECT_EQ(result.err,
                      "qvsignelf error: cannot run the shell '" + shell + "': " + reason + "\n");
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.exitCode, 255);
            EXPECT_TRUE(readFile(elf) == before) << "SHELL=" << shell;
        }
    }
}

// Standard error carries no result: closed, it changes nothing, though the
// echo of openssl ts has text for it.
TEST_F(Faults, ClosedStandardErrorDoesNotFailARun) {
    const std::string elf = copyOf(Fixtures::get().hello);
    TsaServer tsa;
    const Invocation tool = invocation(resigningArgs(elf, {"-b", "-t", tsa.url()}));

    const RunResult result = run(inside("/bin/sh", {"-c", "exec \"$0\" \"$@\" 2>&-"}, tool));

    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(result.out, HasSubstr("\nSigning complete.\n"));
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    expectTempDirClean();
}

}  // namespace
}  // namespace qvtest
