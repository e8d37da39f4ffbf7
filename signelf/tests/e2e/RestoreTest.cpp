// What signing does when the input changes under it or it cannot finish: it
// writes only the file it locked, never under a program that maps it, and it
// refuses before any change what it could not put back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

class Restore : public SignElfTest {};

// A build renames a new file into place while the signing waits for a server
// that never grants: the signing fails at its next command, and neither file
// changes, the one it locked (moved away or gone) nor the new one.
TEST_F(Restore, ReplacedInputFailsTheRunAndNeitherFileChanges) {
    for (const bool movedAway : {true, false}) {
        SCOPED_TRACE(movedAway ? "old file moved away" : "old file replaced");
        const std::string elf = copyOf(Fixtures::get().hello, "app");
        const std::string original = readFile(elf);
        TsaServer refusing({0, "reject", 0.5});
        Process signing(invocation(signingArgs(elf, pfx("leaf-rsa2048"), {"-t", refusing.url()})));
        ASSERT_TRUE(refusing.waitForRequests(1, 60));
        if (movedAway) std::filesystem::rename(elf, dir_.path("app.old"));
        writeFile(dir_.path("app.new"), "the next build");
        std::filesystem::rename(dir_.path("app.new"), elf);

        const RunResult result = signing.wait();

        EXPECT_EQ(result.exitCode, 255);
        // The next command finds another file under the name, and stops there.
        EXPECT_THAT(result.err, HasSubstr("' was replaced while it was signed"));
        EXPECT_THAT(result.err, Not(HasSubstr("restoring")));
        EXPECT_EQ(readFile(elf), "the next build");
        if (movedAway) {
            EXPECT_EQ(readFile(dir_.path("app.old")), original);
        }
        expectTempDirClean();
    }
}

// A program that maps the file while the signing runs (after the check at its
// start) is found again right before the commit: the signing fails, the file
// is as it was, and the program reads its pages on, never killed.
TEST_F(Restore, ProgramThatMapsTheFileDuringTheRunIsNeverKilled) {
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    const std::string go = dir_.path("go");
    Environment env =
        fault("^openssl dgst -sha512 -sign",
              "touch \"$QV_FAULT_LOG\"; while [ ! -e \"$QV_FAULT_GO\" ]; do sleep 0.1; done");
    env.push_back({"QV_FAULT_GO", go});
    Process signing(invocation(resigningArgs(elf), env));
    ASSERT_TRUE(
        waitUntil([&] { return std::filesystem::exists(faultLog_); }, std::chrono::seconds(60)));
    const std::string ready = dir_.path("mapped");
    Process mapper(readOnlyMapper(elf, ready));
    ASSERT_TRUE(mapperReady(ready)) << "the program never mapped the file";
    writeFile(go, "");

    const RunResult result = signing.wait();

    EXPECT_THAT(injectedSteps(), ElementsAre(StartsWith("openssl dgst -sha512 -sign")));
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.err, "qvsignelf error: '" + elf + "' is in use by process " +
                              std::to_string(mapper.pid()) + " (Text file busy)\n");
    EXPECT_EQ(readFile(elf), before);
    expectTempDirClean();
    // It reads its pages for a while longer, then ends by the test's signal.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(mapper.running()) << "the program ended: " << mapper.wait().exitCode;
    kill(mapper.pid(), SIGTERM);
    EXPECT_EQ(mapper.wait().exitCode, 128 + SIGTERM);
}

// A deploy link retargeted while the signing waits for the server: no later
// command edits the new target, the signing fails, and the old target is put
// back.
TEST_F(Restore, StopsWhenThePathNamesAnotherFile) {
    const std::string first = copyOf(Fixtures::get().hello, "v1");
    const std::string second = copyOf(Fixtures::get().hello, "v2");
    const std::string original = readFile(first);
    const std::string link = dir_.path("current");
    std::filesystem::create_symlink(first, link);
    TsaServer slow({1, "reject", 1.0});
    Process signing(invocation(signingArgs(link, pfx("leaf-rsa2048"), {"-t", slow.url()})));
    ASSERT_TRUE(slow.waitForRequests(1, 60));
    std::filesystem::create_symlink(second, dir_.path("next"));
    std::filesystem::rename(dir_.path("next"), link);

    const RunResult result = signing.wait();

    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err,
                HasSubstr("qvsignelf error: '" + link + "' was replaced while it was signed\n"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(first), original);
    EXPECT_EQ(readFile(second), original) << "the new target must not be edited";
    expectTempDirClean();
}

// A temporary directory too small for the undo copy: the error names the
// directory that is full, and the input is never touched.
TEST_F(Restore, FullTemporaryDirectoryIsNamed) {
    const std::string disk = dir_.makeDir("disk");
    const Tmpfs tmpfs(disk, "1m");
    if (!tmpfs.failure().empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << tmpfs.failure();
    const std::string elf = copyOf(Fixtures::get().hello);
    writeFile(dir_.path("payload"), std::string(2 << 20, 'x'));
    ASSERT_EQ(run({"/usr/bin/objcopy",
                   {"--add-section", ".payload=" + dir_.path("payload"), elf},
                   {},
                   {}})
                  .exitCode,
              0);
    const std::string before = readFile(elf);

    Invocation signing = invocation(signingArgs(elf, pfx("leaf-rsa2048")));
    signing.args.insert(signing.args.end(), {"-d", disk});
    const RunResult result = run(signing);
    const auto left = listDirectory(disk);

    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, MatchesRegex("qvsignelf error: writing the copy of '" +
                                         escapeRegex(elf) + "' into '" + escapeRegex(disk) +
                                         "/qvsignelf-[A-Za-z0-9]{6}': No space left on device\n"));
    EXPECT_EQ(readFile(elf), before);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// A program that is running cannot be rewritten; objcopy says so at step 1, and
// there is nothing to put back.
TEST_F(Restore, RunningProgramIsRefusedWithoutARestore) {
    const std::string program = dir_.path("sleep");
    copyFile("/bin/sleep", program);
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    Process running({program, {"30"}, {}, {}});
    ASSERT_TRUE(waitUntil(
        [&] {
            return textOf("/proc/" + std::to_string(running.pid()) + "/cmdline")
                       .rfind(program, 0) == 0;
        },
        std::chrono::seconds(30)));

    const RunResult result = qvsignelf(resigningArgs(program));

    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, HasSubstr("Text file busy"));
    EXPECT_THAT(result.err, Not(HasSubstr("restoring")));
}

}  // namespace
}  // namespace qvtest
