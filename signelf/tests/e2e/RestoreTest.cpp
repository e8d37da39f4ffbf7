// What signing does when the path names another file during the run or the
// temporary directory is full: the input, and any file put in its place,
// stay as they are.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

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
        EXPECT_EQ(readFile(elf), "the next build");
        if (movedAway) {
            EXPECT_EQ(readFile(dir_.path("app.old")), original);
        }
        expectTempDirClean();
    }
}

// A deploy link retargeted while the signing waits for the server: no later
// command edits the new target, the signing fails, and neither target
// changes.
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

// A temporary directory too small for the saved original: the error names
// the directory that is full, and the input is never touched.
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

}  // namespace
}  // namespace qvtest
