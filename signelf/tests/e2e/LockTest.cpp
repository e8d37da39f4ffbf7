// Runs on one file take turns, fairly, and say when they wait; runs on other
// files, even of the same base name in the same temporary directory, do not
// share anything.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

class Lock : public SignElfTest {
  protected:
    // qvsignelf run again and again by a shell loop, in a folder of its own.
    std::unique_ptr<Process> loop(std::vector<std::string> args, Environment env = {}) const {
        const std::string loopTemp = dir_.makeDir("loop" + std::to_string(loops_++));
        Invocation tool = invocation(std::move(args), std::move(env));
        tool.args.insert(tool.args.end(), {"-d", loopTemp});
        return std::make_unique<Process>(
            inside("/bin/bash", {"-c", "while :; do \"$0\" \"$@\"; done"}, tool));
    }

    mutable int loops_ = 0;
};

// Five signings of one file at once, one with a server that never grants, and
// verifications meanwhile: the runs take turns, the failure undoes only its own
// changes, and every verification sees a whole signed file.
TEST_F(Lock, RunsOnOneFileTakeTurns) {
    useBriefTimestampPauses();
    const std::string elf = signedCopy();
    TsaServer granting;
    TsaServer refusing({0, "reject", 0});
    const char* keys[] = {"leaf-rsa2048", "leaf-rsa3072", "leaf-rsa4096", "leaf-ec256", "direct"};
    std::vector<std::unique_ptr<Process>> signings;
    std::vector<std::unique_ptr<Process>> verifications;
    for (int i = 0; i < 5; ++i) {
        const std::string url = i == 2 ? refusing.url() : granting.url();
        signings.push_back(
            std::make_unique<Process>(invocation(signingArgs(elf, pfx(keys[i]), {"-t", url}))));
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

// Same base name, same --tempdir, eight at once: each run has its own work files.
TEST_F(Lock, RunsOnFilesOfTheSameBaseNameAndTempDirDoNotMix) {
    TsaServer tsa;
    std::vector<std::string> files;
    for (int i = 0; i < 8; ++i) {
        files.push_back(dir_.makeDir("d" + std::to_string(i)) + "/hello");
        copyFile(Fixtures::get().hello, files.back());
    }
    auto all = [&](std::vector<std::string> args) {
        std::vector<std::unique_ptr<Process>> running;
        for (const auto& file : files) {
            std::vector<std::string> withFile = args;
            withFile.insert(withFile.end(), {"-i", file});
            running.push_back(std::make_unique<Process>(invocation(withFile)));
        }
        std::vector<RunResult> results;
        for (auto& process : running) results.push_back(process->wait());
        return results;
    };

    for (const RunResult& result :
         all({"-s", "-f", pfx("leaf-rsa2048"), "-p", pki().passPhrase(), "-t", tsa.url()})) {
        EXPECT_EQ(result.out, "Signing complete.\n") << result.err;
        EXPECT_EQ(result.exitCode, 0);
    }
    for (const RunResult& result : all({"-v"})) {
        EXPECT_EQ(result.out, "Verified OK\n") << result.err;
        EXPECT_EQ(result.exitCode, 0);
    }
    EXPECT_EQ(tsa.requests(), 16);
    expectTempDirClean();
}

// Verifications that keep arriving do not starve a signing: it gets the file
// once the runs that hold it now end.
TEST_F(Lock, SigningIsNotStarvedByVerifications) {
    const std::string elf = signedCopy();
    // Each verification holds the file for a while, so that they overlap.
    const Environment slow = fault("^openssl x509", "sleep 0.5");
    std::vector<std::unique_ptr<Process>> loops;
    for (int i = 0; i < 3; ++i) loops.push_back(loop({"-v", "-i", elf}, slow));
    ASSERT_TRUE(waitUntil([&] { return injectedSteps().size() >= 3; }, std::chrono::seconds(60)))
        << "the verifications never held the file";
    ASSERT_THAT(injectedSteps(), Not(IsEmpty())) << "no verification holds the file";
    Process signing(invocation(signingArgs(elf, pfx("leaf-ec256"))));
    waitUntil([&] { return !signing.running(); }, std::chrono::seconds(30));
    ASSERT_FALSE(signing.running()) << "the signing still waits after 30 seconds";
    const RunResult result = signing.wait();

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Signing complete.\n");
    loops.clear();
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_THAT(injectedSteps(), Each(StartsWith("openssl x509")));
}

// A run that waits says so once, and then goes on.
TEST_F(Lock, WaitingRunSaysSoOnce) {
    const std::string elf = signedCopy();
    Process holding(invocation({"-v", "-i", elf}, fault("^openssl x509", "sleep 3")));
    waitUntil([&] { return !injectedSteps().empty() || !holding.running(); },
              std::chrono::seconds(60));
    ASSERT_THAT(injectedSteps(), Not(IsEmpty())) << "the verification never held the file";

    const RunResult signing = run(invocation(signingArgs(elf, pfx("leaf-rsa2048"))));

    EXPECT_EQ(signing.exitCode, 0) << signing.err;
    EXPECT_EQ(signing.err, "qvsignelf: waiting for another run on '" + elf + "' to finish\n");
    EXPECT_EQ(holding.wait().out, "Verified OK\n");
    EXPECT_THAT(injectedSteps(), Each(StartsWith("openssl x509")));
    expectTempDirClean();
}

}  // namespace
}  // namespace qvtest
