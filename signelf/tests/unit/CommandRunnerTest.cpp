/*
 * Runs real shell commands through CommandRunner and checks what comes back: both output streams,
 * the exceptions for failures, the verbose echo, and the environment and session the child gets.
 * The runner finds its shell in SHELL, so the fixture sets that variable before a test builds its
 * runner. run() returns whatever a finished command printed, while runOrThrow() also treats text
 * on standard error as a failure. The last test sends a real SIGTERM to its own process.
 */
#include "CommandRunner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <stdexcept>

#include "Interrupts.h"
#include "ScopedEnv.h"
#include "TempDir.h"

using qvsignelf::CommandResult;
using qvsignelf::CommandRunner;
using qvsignelf::shellQuote;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

class CommandRunnerTest : public testing::Test {
  protected:
    // Keeps the results independent of the caller's login shell; a test that needs another value
    // sets its own ScopedEnv on top, before it builds the runner.
    unit::ScopedEnv shell_{"SHELL", "/bin/sh"};
};

TEST_F(CommandRunnerTest, CapturesBothStreamsByteForByte) {
    CommandRunner runner(false);
    const CommandResult both = runner.run("printf 'out\\n\\0x'; printf '  err' >&2");
    // The length is given because the text holds a NUL, at which a plain C string would end: three
    // letters, a newline, the NUL and the x make 6.
    EXPECT_EQ(both.output, std::string("out\n\0x", 6));
    EXPECT_EQ(both.errorOutput, "  err");

    const CommandResult none = runner.run("true");
    EXPECT_EQ(none.output, "");
    EXPECT_EQ(none.errorOutput, "");
}

TEST_F(CommandRunnerTest, StandardErrorAloneDecidesFailure) {
    CommandRunner runner(false);
    const std::string warning = "echo warning >&2; exit 0";
    try {
        runner.runOrThrow(warning);
        FAIL() << "a command writing to standard error must fail";
    } catch (const qvsignelf::CommandError& error) {
        EXPECT_EQ(std::string(error.what()), "error executing " + warning);
        EXPECT_EQ(error.errorOutput(), "warning\n") << "the failing command's own text";
    }
    // grep finds nothing and exits with 1 but prints no error, so a nonzero status alone must not
    // throw.
    EXPECT_NO_THROW(runner.runOrThrow("grep -q nothing /dev/null"));
    // 128 is the border: 128 + n names a signal only from n = 1 on, as in the "exit 143" case of
    // the next test, where 143 - 128 = 15.
    EXPECT_NO_THROW(runner.runOrThrow("exit 128"));
}

// A command that did not run to its end fails, whatever it printed: the shell
// itself ended by a signal, or it reports the death of its command with the
// status 128 + n.
TEST_F(CommandRunnerTest, CommandEndedByASignalFails) {
    CommandRunner runner(false);
    // In the first case the shell itself dies. In the second, wait returns 128 + 25 = 153 for the
    // killed sleep and the shell exits with that. In the third nothing was killed, but the status
    // reads the same as a death by signal 15.
    const std::pair<const char*, const char*> cases[] = {
        {"kill -9 $$", "ended by signal 9 (Killed)"},
        {"sleep 5 & kill -XFSZ $!; wait $!", "ended by signal 25 (File size limit exceeded)"},
        {"exit 143", "ended by signal 15 (Terminated)"}};
    for (const auto& [commandLine, cause] : cases) {
        try {
            runner.run(commandLine);
            ADD_FAILURE() << commandLine << " must fail";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("error executing ") + commandLine + ": " + cause);
        }
    }
}

TEST_F(CommandRunnerTest, LargeOutputOnBothStreamsAtOnceDoesNotStall) {
    CommandRunner runner(false);
    // Both writers run at the same time; either would block on a full pipe
    // if the runner read only one stream at a time.
    const CommandResult result = runner.run(
        "head -c 700000 /dev/zero | tr '\\0' o & head -c 500000 /dev/zero | tr '\\0' e >&2; "
        "wait");
    EXPECT_EQ(result.output, std::string(700000, 'o'));
    EXPECT_EQ(result.errorOutput, std::string(500000, 'e'));
}

TEST_F(CommandRunnerTest, ShellGetsItsBaseNameDashCAndTheLine) {
    CommandRunner runner(false);
    // printf repeats its format for each argument, so $0 gives "sh|", the base name of /bin/sh,
    // and $# gives "0|", as nothing follows the command line.
    EXPECT_EQ(runner.run("printf '%s|' \"$0\" \"$#\"").output, "sh|0|");
}

TEST_F(CommandRunnerTest, ShellThatCannotStartIsAnErrorThatNamesIt) {
    // The runner is built outside the try block, so both values must pass the constructor and fail
    // in run(). An empty SHELL thus differs from an unset one, which the constructor refuses.
    for (const char* shell : {"", "/nonexistent/shell"}) {
        unit::ScopedEnv env("SHELL", shell);
        CommandRunner runner(false);
        try {
            runner.run("echo out; echo err >&2");
            FAIL() << "SHELL=" << shell;
        } catch (const qvsignelf::ShellNotRunnable& error) {
            EXPECT_EQ(std::string(error.what()), std::string("cannot run the shell '") + shell +
                                                     "': No such file or directory");
            EXPECT_EQ(qvsignelf::errorOutputOf(error), "") << "no text comes with it";
        }
    }
}

// Commands read /dev/null and lead a session of their own, without a
// controlling terminal, so no terminal can stop them.
TEST_F(CommandRunnerTest, CommandLeadsItsOwnSessionAndReadsNothing) {
    CommandRunner runner(false);
    // cat prints nothing when its input is empty, so the first line is readlink's. Fields 5 to 7
    // of the stat file are process group, session and controlling terminal; cutting at blanks
    // works because the shell's name, field 2, has none.
    std::istringstream lines(
        runner.run("cat; readlink /proc/self/fd/0; cut -d' ' -f5-7 /proc/$$/stat; echo $$").output);
    std::string input, groupSessionTerminal, shell;
    std::getline(lines, input);
    std::getline(lines, groupSessionTerminal);
    std::getline(lines, shell);
    EXPECT_EQ(input, "/dev/null");
    // For a shell with process id 4321 this reads "4321 4321 0": it leads both its group and its
    // session, and 0 means no controlling terminal.
    EXPECT_EQ(groupSessionTerminal, shell + " " + shell + " 0");
    EXPECT_NE(shell, std::to_string(getsid(0)));
}

TEST_F(CommandRunnerTest, MissingShellVariableIsAnError) {
    unit::ScopedEnv env("SHELL", nullptr);
    try {
        CommandRunner runner(false);
        FAIL() << "no runner without SHELL";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Unable to detect default shell.");
    }
}

struct EchoCase {
    const char* command;
    const char* expectedOut;
    const char* expectedErr;
    // googletest finds this by argument-dependent lookup and names a failing case by its command
    // instead of dumping the bytes of the struct.
    friend void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.command; }
};

class VerboseEchoTest : public CommandRunnerTest, public testing::WithParamInterface<EchoCase> {};

TEST_P(VerboseEchoTest, EchoesAfterTheCommandRan) {
    CommandRunner runner(true);
    CaptureStdout();
    CaptureStderr();
    runner.run(GetParam().command);
    // Both captures end before a failed check can print, so googletest's own messages never mix
    // with the captured text.
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), GetParam().expectedOut);
    EXPECT_EQ(err, GetParam().expectedErr);
}

// The command line comes first with a newline, then each stream that is not empty, with one more
// newline. "echo abc" already ends its output with one, hence the blank line after it; "true" adds
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Shapes, VerboseEchoTest,
    testing::Values(EchoCase{"true", "true\n", ""}, EchoCase{"printf abc", "printf abc\nabc\n", ""},
                    EchoCase{"echo abc", "echo abc\nabc\n\n", ""},
                    EchoCase{"printf x >&2", "printf x >&2\n", "x\n"},
                    EchoCase{"printf o; printf e >&2", "printf o; printf e >&2\no\n", "e\n"}));

TEST_F(CommandRunnerTest, SecretReachesTheChildOnlyThroughItsEnvironment) {
    const std::string secret = "s3cr3t 'quoted' $value";
    // The child must not see this value: the secret has to replace the inherited entry, not stand
    // beside it. The second setSecret below must likewise replace the first.
    unit::ScopedEnv inherited("PFX_PASSPHRASE", "inherited-value");
    CommandRunner runner(true);
    runner.setSecret("PFX_PASSPHRASE", "first");
    runner.setSecret("PFX_PASSPHRASE", secret);
    CaptureStdout();
    CaptureStderr();
    // Standard output carries the secret alone, so it can be compared whole. The count of entries
    // and the shell's argv, its NULs turned into blanks, go to standard error.
    const CommandResult result = runner.run(
        "printf %s \"$PFX_PASSPHRASE\"; env | grep -c '^PFX_PASSPHRASE=' >&2; "
        "tr '\\0' ' ' < /proc/$$/cmdline >&2");
    const std::string echoErr = GetCapturedStderr();
    const std::string echoOut = GetCapturedStdout();
    EXPECT_EQ(result.output, secret);
    EXPECT_EQ(result.errorOutput.substr(0, 2), "1\n") << "one entry, the secret replaces";
    EXPECT_EQ(result.errorOutput.find(secret), std::string::npos) << "not in the argv";
    // Just the first echoed line is searched, since the command prints the secret on purpose and
    // the verbose echo repeats that output below it.
    EXPECT_EQ(echoOut.substr(0, echoOut.find('\n')).find("s3cr3t"), std::string::npos)
        << "not in the echoed command line";
    EXPECT_EQ(echoErr.find("s3cr3t"), std::string::npos);
}

// The tools' messages are read in English, whatever the caller's language.
TEST_F(CommandRunnerTest, CommandsRunInTheCLocale) {
    unit::ScopedEnv locale("LC_ALL", "fr_FR.UTF-8");
    unit::ScopedEnv language("LANGUAGE", "fr");
    CommandRunner runner(false);
    // "C" is printed without a newline, so the count of LC_ALL entries follows directly: the 1
    // shows that the French value was replaced.
    EXPECT_EQ(runner.run("printf %s \"$LC_ALL\"; env | grep -c '^LC_ALL='").output, "C1\n");
}

TEST_F(CommandRunnerTest, ShellQuoteKeepsHostileValuesOneArgument) {
    const std::string values[] = {"",
                                  "plain",
                                  "two words",
                                  "it's",
                                  "'",
                                  "''\\''",
                                  "a; touch /tmp/qv-pwned",
                                  "$(id) `id` $HOME",
                                  "*",
                                  "line\nbreak",
                                  "back\\slash \"dq\"",
                                  "-n",
                                  "|&<>(){}"};
    CommandRunner runner(false);
    for (const auto& value : values) {
        // The shell itself counts what the quoting yields: $# must be 1 and $1 the value
        // unchanged. The -- makes set take "-n" as a value, and an empty string left unquoted
        // would give "0|".
        EXPECT_EQ(
            runner.run("set -- " + shellQuote(value) + "; printf '%s|%s' \"$#\" \"$1\"").output,
            "1|" + value)
            << "value: " << value;
    }
    EXPECT_EQ(shellQuote(""), "''");
    // A quote cannot stand inside single quotes, so the string is closed, an escaped quote added
    // and the string opened again.
    EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST_F(CommandRunnerTest, InterruptionStopsTheCommandAndIsReported) {
    // Must exist before the fork: without a handler, SIGTERM would end the whole test program.
    qvsignelf::InterruptGuard guard;
    const qvtest::TempDir dir;
    const std::string started = dir.path("started");
    // Taken before the fork, as getpid() in the child would give the child's own id.
    const pid_t self = getpid();
    const pid_t killer = fork();
    ASSERT_GE(killer, 0);
    if (killer == 0) {
        // Only once the command runs: a signal that came before it would be
        // reported without stopping anything. None after 30 seconds.
        for (int i = 0; i < 3000 && access(started.c_str(), F_OK) != 0; ++i) usleep(10 * 1000);
        if (access(started.c_str(), F_OK) == 0) kill(self, SIGTERM);
        // Leaves without running exit handlers or flushing buffers copied from the parent.
        _exit(0);
    }
    CommandRunner runner(false);
    const auto start = std::chrono::steady_clock::now();
    // A pipeline whose last part would outlive a killed shell.
    EXPECT_THROW(runner.run("touch " + shellQuote(started) + "; sleep 30 | sleep 30"),
                 qvsignelf::Interrupted);
    // Well below the 30 seconds of the sleeps, so the check fails if the runner merely waits for
    // the command to end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    waitpid(killer, nullptr, 0);
    EXPECT_NO_THROW(runner.run("true")) << "the interruption is reported once";
}

}  // namespace
