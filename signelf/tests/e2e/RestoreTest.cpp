// What signing does to the input when it cannot finish: it puts back only the
// file it edited, with the file's metadata, or keeps the original and says
// where; it refuses before any change what it could not put back.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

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

// setcap's view of a file's capability; empty when it has none.
std::string capabilityOf(const std::string& path) {
    const RunResult result = run({"/sbin/getcap", {path}, {}, {}});
    return result.out.empty() ? "" : result.out.substr(result.out.find(' ') + 1);
}

class Capability : public SignElfTest {
  protected:
    void SetUp() override {
        SignElfTest::SetUp();
        if (IsSkipped()) return;
        if (geteuid() != 0 || access("/sbin/setcap", X_OK) != 0) {
            GTEST_SKIP() << "SKIPPED LOUDLY: setting a file capability needs root and setcap";
        }
    }

    // hello with a capability, an unusual mode and an old modification time.
    std::string capableCopy() const {
        const std::string elf = copyOf(Fixtures::get().hello);
        EXPECT_EQ(run({"/sbin/setcap", {"cap_net_raw=ep", elf}, {}, {}}).exitCode, 0);
        chmod(elf.c_str(), 0750);
        const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, elf.c_str(), old, 0);
        return elf;
    }
};

// Killed as by timeout -s KILL or the OOM killer while it waits for the
// time-stamp server, a signing leaves the file exactly as it was: its bytes,
// mode, modification time and capability; and nothing beside it. Only its
// private directory stays, holding the original.
TEST_F(Capability, KilledSigningLeavesTheFileAsItWas) {
    const std::string elf = capableCopy();
    const std::string before = readFile(elf);
    const std::vector<std::string> besideBefore = listDirectory(dir_.path());
    struct stat statusBefore {};
    stat(elf.c_str(), &statusBefore);
    TsaServer hanging({0, "hang", 0, 0});
    Process signing(invocation(resigningArgs(elf, {"-t", hanging.url()})));
    ASSERT_TRUE(hanging.waitForRequests(1, 60)) << "the tool never asked the server";

    ASSERT_EQ(kill(signing.pid(), SIGKILL), 0);
    ASSERT_EQ(signing.wait().exitCode, 128 + SIGKILL);

    struct stat status {};
    stat(elf.c_str(), &status);
    EXPECT_EQ(readFile(elf), before);
    EXPECT_EQ(capabilityOf(elf), "cap_net_raw=ep\n");
    EXPECT_EQ(fileMode(elf), 0750U);
    EXPECT_EQ(status.st_mtim.tv_sec, statusBefore.st_mtim.tv_sec);
    EXPECT_EQ(status.st_mtim.tv_nsec, statusBefore.st_mtim.tv_nsec);
    EXPECT_EQ(status.st_ino, statusBefore.st_ino);
    EXPECT_EQ(listDirectory(dir_.path()), besideBefore) << "nothing beside the input";
    const std::vector<std::string> left = listDirectory(tempDir_);
    ASSERT_EQ(left.size(), 1U);
    const std::string privateDir = tempDir_ + "/" + left.front();
    EXPECT_EQ(readFile(privateDir + "/input.orig"), before);
    EXPECT_TRUE(std::filesystem::exists(privateDir + "/input.signed")) << "the copy was edited";
    std::filesystem::remove_all(privateDir);
}

// Every rewrite drops the capability. A failed signing puts the file back as it
// was; a successful one puts the capability back, or says that it could not.
TEST_F(Capability, IsKeptOrReported) {
    const std::string failed = capableCopy();
    const std::string before = readFile(failed);
    const RunResult failure =
        qvsignelf({"-s", "-i", failed, "-f", pfx("leaf-rsa2048"), "-p", "wrong pass phrase"});
    EXPECT_EQ(failure.exitCode, 255);
    EXPECT_EQ(readFile(failed), before);
    EXPECT_EQ(capabilityOf(failed), "cap_net_raw=ep\n");
    EXPECT_EQ(fileMode(failed), 0750U);
    struct stat status {};
    stat(failed.c_str(), &status);
    EXPECT_EQ(status.st_mtime, 1000000000);

    const std::string signedFile = capableCopy();
    const RunResult success = sign(signedFile, pfx("leaf-rsa2048"));
    EXPECT_EQ(success.exitCode, 0) << success.err;
    EXPECT_EQ(success.err, "");
    EXPECT_EQ(capabilityOf(signedFile), "cap_net_raw=ep\n");
    EXPECT_EQ(verify(signedFile).out, "Verified OK\n");

    // Without the right to set a capability, the signing stands and says so.
    const std::string unprivileged = capableCopy();
    const RunResult reported =
        run(inside("/usr/bin/setpriv", {"--bounding-set=-setfcap", "--inh-caps=-setfcap", "--"},
                   invocation(signingArgs(unprivileged, pfx("leaf-rsa2048")))));
    EXPECT_EQ(reported.exitCode, 0) << reported.err;
    EXPECT_EQ(reported.out, "Signing complete.\n");
    EXPECT_EQ(reported.err, "qvsignelf: '" + unprivileged +
                                "' lost its capability cap_net_raw=ep (Operation not permitted)\n");
    EXPECT_EQ(capabilityOf(unprivileged), "");
    expectTempDirClean();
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

// The fault fills the input's disk right before the commit: the commit
// claims the room for the signed file before it writes a byte, so it fails,
// and the file is as it was, with no copy kept.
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
    EXPECT_EQ(result.err, "qvsignelf error: writing '" + elf + "': No space left on device\n");
    EXPECT_EQ(readFile(elf), before);
    EXPECT_THAT(listDirectory(disk_), ElementsAre("hello"));
    expectTempDirClean();
}

}  // namespace
}  // namespace qvtest
