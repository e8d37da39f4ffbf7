// Runs that overlap, are interrupted, or could leak the pass phrase.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The argument lists of all processes that contain the text, NULs shown as blanks.
std::vector<std::string> processesShowing(const std::string& text) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline;
        try {
            cmdline = readFile(entry.path().string() + "/cmdline");
        } catch (const std::exception&) {
            continue;  // the process has ended meanwhile
        }
        for (char& c : cmdline) c = c == '\0' ? ' ' : c;
        if (cmdline.find(text) != std::string::npos) found.push_back(name + ": " + cmdline);
    }
    return found;
}

class Robustness : public SignElfTest {};

// Same base name, same --tempdir, eight at once: each run has its own work files.
TEST_F(Robustness, ConcurrentRunsWithTheSameBaseNameAndTempDir) {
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

// While the slow server keeps the run going, no process of the machine shows the
// pass phrase; the recording shell catches the short-lived commands as well.
TEST_F(Robustness, PassPhraseAppearsInNoEchoMessageOrProcess) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string log = dir_.path("shell.log");
    TsaServer tsa({1, "reject", 0.5});
    Process signing(invocation({"-b", "-s", "-v", "-i", elf, "-f", pfx("leaf-rsa2048"), "-p",
                                pki().passPhrase(), "-t", tsa.url()},
                               {{"SHELL", kRecordingShell}, {"QV_SHELL_LOG", log}}));

    // Options are read before the first command runs; from then on nothing may show it.
    while (signing.running() && !std::filesystem::exists(log)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<std::string> showing;
    while (signing.running() && showing.empty()) showing = processesShowing(pki().passPhrase());
    const RunResult result = signing.wait();

    EXPECT_THAT(showing, IsEmpty());
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("-password env:PFX_PASSPHRASE"));
    EXPECT_THAT(result.out, Not(HasSubstr(pki().passPhrase())));
    EXPECT_THAT(result.err, Not(HasSubstr(pki().passPhrase())));
    EXPECT_THAT(readFile(log), HasSubstr("openssl dgst -sha512 -sign"));
    EXPECT_THAT(readFile(log), Not(HasSubstr(pki().passPhrase())));
    expectTempDirClean();
}

class RobustnessInterrupted : public SignElfTest, public ::testing::WithParamInterface<int> {};

// Interrupted while the server delays its answer: the file is as before, and
// neither work files nor the private directory remain.
TEST_P(RobustnessInterrupted, SigningRestoresTheFile) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
    const std::string before = readFile(elf);
    TsaServer tsa({1, "reject", 2.0});
    Process signing(invocation(
        {"-s", "-i", elf, "-f", pfx("leaf-rsa4096"), "-p", pki().passPhrase(), "-t", tsa.url()}));

    ASSERT_TRUE(tsa.waitForRequests(1, 60)) << "the tool never asked the server";
    ASSERT_EQ(kill(signing.pid(), GetParam()), 0);
    const RunResult result = signing.wait();

    EXPECT_EQ(result.exitCode, 255) << result.err;
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(elf), before);
    expectTempDirClean();
}

INSTANTIATE_TEST_SUITE_P(Signals, RobustnessInterrupted, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& instance) {
                             return std::string(sigabbrev_np(instance.param));
                         });

}  // namespace
}  // namespace qvtest
