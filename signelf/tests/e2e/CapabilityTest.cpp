// A file capability, which every rewrite drops: a signing that fails or is
// killed leaves the file with it, its mode and times; a successful one gives
// the signed file the capability, or fails and leaves the file as it was.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Elf.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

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
// private directory stays, holding the original, until the next run of this
// user in that temporary directory, whatever its operation, removes it.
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

    const RunResult listing = qvsignelf({"--print-certs", "-i", elf});
    EXPECT_EQ(listing.exitCode, 255) << "the file is unsigned";
    EXPECT_FALSE(std::filesystem::exists(privateDir)) << "the killed run's directory stayed";
}

// A failed signing leaves the file as it was; a successful one gives the
// signed file the capability, and one that cannot fails before the file
// changes.
TEST_F(Capability, IsKeptOrTheSigningFails) {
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
    EXPECT_EQ(fileMode(signedFile), 0750U);
    EXPECT_EQ(verify(signedFile).out, "Verified OK\n");

    // Without the right to set a capability, the signing fails and names it.
    const std::string unprivileged = capableCopy();
    const std::string unsignedBytes = readFile(unprivileged);
    const std::vector<std::string> besideBefore = listDirectory(dir_.path());
    const RunResult refused =
        run(inside("/usr/bin/setpriv", {"--bounding-set=-setfcap", "--inh-caps=-setfcap", "--"},
                   invocation(signingArgs(unprivileged, pfx("leaf-rsa2048")))));
    EXPECT_EQ(refused.exitCode, 255);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "qvsignelf error: '" + unprivileged +
                               "' cannot keep its capability cap_net_raw=ep (Operation not "
                               "permitted)\n");
    EXPECT_EQ(readFile(unprivileged), unsignedBytes);
    EXPECT_EQ(capabilityOf(unprivileged), "cap_net_raw=ep\n");
    EXPECT_EQ(listDirectory(dir_.path()), besideBefore) << "nothing beside the input";
    expectTempDirClean();
}

}  // namespace
}  // namespace qvtest
