// What signing does to the input beyond its bytes: it puts back only the file
// it edited, with the file's metadata, and it takes turns with other runs on
// the file fairly, saying when it waits.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

class Restore : public SignElfTest {};

// A build renames a new file into place while the signing waits for a server
// that never grants: the signing fails, puts back the file it edited, wherever
// that is now, and never writes over the new one. When nothing can reach the
// edited file any more, the original stays in the kept copy.
TEST_F(Restore, PutsBackOnlyTheFileItEdited) {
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
            expectTempDirClean();
            continue;
        }
        std::smatch kept;
        ASSERT_TRUE(std::regex_search(result.err, kept,
                                      std::regex("was removed or replaced while it was edited; "
                                                 "its original bytes are kept in '([^']*)'")))
            << result.err;
        EXPECT_EQ(readFile(kept[1]), original);
        std::filesystem::remove_all(std::filesystem::path(kept[1].str()).parent_path());
    }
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
    if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0) {
        GTEST_SKIP() << "SKIPPED LOUDLY: cannot mount a tmpfs (needs root): " << strerror(errno);
    }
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
    umount2(disk.c_str(), MNT_DETACH);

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
    Invocation withoutSetfcap = invocation(signingArgs(unprivileged, pfx("leaf-rsa2048")));
    withoutSetfcap.args.insert(
        withoutSetfcap.args.begin(),
        {"--bounding-set=-setfcap", "--inh-caps=-setfcap", "--", withoutSetfcap.program});
    withoutSetfcap.program = "/usr/bin/setpriv";
    const RunResult reported = run(withoutSetfcap);
    EXPECT_EQ(reported.exitCode, 0) << reported.err;
    EXPECT_EQ(reported.out, "Signing complete.\n");
    EXPECT_EQ(reported.err, "qvsignelf: '" + unprivileged +
                                "' lost its capability cap_net_raw=ep (Operation not permitted)\n");
    EXPECT_EQ(capabilityOf(unprivileged), "");
    expectTempDirClean();
}

class Lock : public SignElfTest {
  protected:
    // qvsignelf run again and again by a shell loop, in a folder of its own.
    std::unique_ptr<Process> loop(std::vector<std::string> args, Environment env = {}) const {
        const std::string loopTemp = dir_.makeDir("loop" + std::to_string(loops_++));
        Invocation tool = invocation(std::move(args), std::move(env));
        tool.args.insert(tool.args.end(), {"-d", loopTemp});
        tool.args.insert(tool.args.begin(),
                         {"-c", "while :; do \"$0\" \"$@\"; done", tool.program});
        tool.program = "/bin/bash";
        return std::make_unique<Process>(tool);
    }

    mutable int loops_ = 0;
};

// Verifications that keep arriving do not starve a signing: it gets the file
// once the runs that hold it now end.
TEST_F(Lock, SigningIsNotStarvedByVerifications) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
    // Each verification holds the file for a while, so that they overlap.
    const Environment slow = {{"SHELL", kFaultShell},
                              {"QV_FAULT_MATCH", "openssl x509"},
                              {"QV_FAULT_ACTION", "sleep 0.5"}};
    std::vector<std::unique_ptr<Process>> loops;
    for (int i = 0; i < 3; ++i) loops.push_back(loop({"-v", "-i", elf}, slow));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    Process signing(invocation(signingArgs(elf, pfx("leaf-ec256"))));
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (signing.running() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_FALSE(signing.running()) << "the signing still waits after 30 seconds";
    const RunResult result = signing.wait();

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Signing complete.\n");
    loops.clear();
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
}

// A run that waits says so once, and then goes on.
TEST_F(Lock, WaitingRunSaysSoOnce) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
    const std::string marker = dir_.path("started");
    Process holding(
        invocation({"-v", "-i", elf}, {{"SHELL", kFaultShell},
                                       {"QV_FAULT_MATCH", "openssl x509"},
                                       {"QV_FAULT_MARK", marker},
                                       {"QV_FAULT_ACTION", "touch \"$QV_FAULT_MARK\"; sleep 3"}}));
    while (!std::filesystem::exists(marker) && holding.running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    const RunResult signing = run(invocation(signingArgs(elf, pfx("leaf-rsa2048"))));

    EXPECT_EQ(signing.exitCode, 0) << signing.err;
    EXPECT_EQ(signing.err, "qvsignelf: waiting for another run on '" + elf + "' to finish\n");
    EXPECT_EQ(holding.wait().out, "Verified OK\n");
    expectTempDirClean();
}

}  // namespace
}  // namespace qvtest
