// The pass phrase and the time-stamp server's credentials stay secret: no
// echo, message or process list shows them, and the memory that holds them
// cannot be read by another user.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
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

class Secrets : public SignElfTest {
  protected:
    // The RSA 2048 .pfx under the pass phrase: a copy, so that the test looks
    // for a pass phrase that no other run on the machine gives, as the tests
    // share the PKI.
    std::string pfxUnder(const std::string& passPhrase) const {
        const std::string pem = dir_.path("own.pem");
        const std::string own = dir_.path("own.pfx");
        runOrThrow(
            {"/usr/bin/openssl",
             {"pkcs12", "-in", pfx("leaf-rsa2048"), "-passin", "env:FROM", "-nodes", "-out", pem},
             {},
             {{"FROM", pki().passPhrase()}}});
        runOrThrow({"/usr/bin/openssl",
                    {"pkcs12", "-export", "-in", pem, "-passout", "env:TO", "-out", own},
                    {},
                    {{"TO", passPhrase}}});
        return own;
    }
};

// In every form that the command line takes them, the pass phrase and the
// user and password in the time-stamp server's address (with or without a
// scheme, the password with '/' and '#' in it) are overwritten once read: the
// tool's argument list shows the other words and the address without them,
// and nothing of the secrets, neither their text nor their length. While the
// slow server, which wants those credentials, keeps the run going, no process
// of the machine shows them; the recording shell catches the short-lived
// commands and the tool's own argument list at each of them, and the echo and
// the messages show only the variable that carries the pass phrase.
TEST_F(Secrets, SecretsAppearInNoEchoMessageOrProcess) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string log = dir_.path("shell.log");
    const std::string unique = dir_.path().substr(dir_.path().size() - 6);
    const std::string secret = "own pass'phrase " + unique;
    const std::string password = "tsa/pa#ss" + unique;
    TsaBehaviour slowBehaviour;
    slowBehaviour.delaySeconds = 1.0;
    slowBehaviour.user = "builder:" + password;
    TsaServer slow(slowBehaviour);
    const std::string signer = pfxUnder(secret);
    const std::string withScheme = slow.urlWith("builder:" + password);
    const std::string schemeless = withScheme.substr(withScheme.find("://") + 3);
    const std::string plainSchemeless = slow.url().substr(slow.url().find("://") + 3);
    struct Form {
        std::vector<std::string> given;
        std::vector<std::string> shown;
        Environment env;
    };
    const Form forms[] = {
        {{"-p", secret, "-t", withScheme}, {"-p", "-t", slow.url()}, {}},
        {{"--passphrase=" + secret, "--timestamp=" + schemeless},
         {"--passphrase=", "--timestamp=" + plainSchemeless},
         {}},
        {{"-bp" + secret, "-t" + withScheme}, {"-bp", "-t" + slow.url()}, {}},
        {{"-t", schemeless}, {"-t", plainSchemeless}, {{"PFX_PASSPHRASE", secret}}}};
    int requests = 0;
    for (const Form& form : forms) {
        SCOPED_TRACE(form.shown[0]);
        std::filesystem::remove(log);
        std::vector<std::string> args{"-b", "-s", "-v", "-i", elf, "-f", signer};
        args.insert(args.end(), form.given.begin(), form.given.end());
        Environment env{{"SHELL", kRecordingShell}, {"QV_SHELL_LOG", log}};
        env.insert(env.end(), form.env.begin(), form.env.end());
        Process signing(invocation(args, env));
        const std::string cmdlineFile = "/proc/" + std::to_string(signing.pid()) + "/cmdline";

        // Options are read before the first command runs; from then on nothing may show them.
        waitUntil([&] { return std::filesystem::exists(log) || !signing.running(); },
                  std::chrono::seconds(60));
        std::vector<std::string> showing;
        std::string cmdline;
        // The processes that could show them last a second or more (the server
        // delays each reply by one): a look every few milliseconds sees each.
        while (signing.running() && showing.empty()) {
            for (const std::string& hidden : {secret, password}) {
                const std::vector<std::string> found = processesWhose("cmdline", hidden);
                showing.insert(showing.end(), found.begin(), found.end());
            }
            if (cmdline.empty() && slow.requests() > requests) cmdline = textOf(cmdlineFile);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        requests += 2;
        const RunResult result = signing.wait();

        EXPECT_THAT(showing, IsEmpty());
        std::string expected =
            std::string(kSignElf) + " -d " + tempDir_ + " -b -s -v -i " + elf + " -f " + signer;
        for (const auto& word : form.shown) expected += " " + word;
        EXPECT_EQ(cmdline, expected + '\0');
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.out, HasSubstr("-password env:PFX_PASSPHRASE"));
        EXPECT_THAT(result.out, HasSubstr(" -K - "));
        const std::string record = readFile(log);
        EXPECT_THAT(record, HasSubstr("openssl dgst -sha512 -sign"));
        EXPECT_THAT(record, HasSubstr("parent: " + std::string(kSignElf) + " -d "));
        for (const std::string& hidden : {secret, password}) {
            EXPECT_THAT(result.out, Not(HasSubstr(hidden)));
            EXPECT_THAT(result.err, Not(HasSubstr(hidden)));
            EXPECT_THAT(record, Not(HasSubstr(hidden)));
        }
        expectTempDirClean();
    }
}

// The server's credentials reach the environment of curl's command alone: of
// every command that the signing runs, only the two posts hold the password.
TEST_F(Secrets, ServerCredentialsReachOnlyCurl) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string password = "only-curl-" + dir_.path().substr(dir_.path().size() - 6);
    TsaBehaviour wanting;
    wanting.user = "builder:" + password;
    TsaServer tsa(wanting);
    // Each command whose environment holds the password, but in the test's own variables.
    Environment env = fault(".",
                            "if tr '\\0' '\\n' </proc/$$/environ | "
                            "grep -v -e '^QV_LOOK_FOR=' -e '^QV_FAULT_' | "
                            "grep -qF -e \"$QV_LOOK_FOR\"; then "
                            "printf '%s\\n' \"$2\" >>\"$QV_FAULT_LOG\"; fi");
    env.push_back({"QV_LOOK_FOR", password});

    const RunResult result =
        qvsignelf(resigningArgs(elf, {"-t", tsa.urlWith("builder:" + password)}), env);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(tsa.requests(), 2);
    EXPECT_THAT(injectedSteps(), Not(IsEmpty()));
    std::istringstream holding(textOf(faultLog_));
    int posts = 0;
    for (std::string line; std::getline(holding, line); ++posts) {
        EXPECT_THAT(line, HasSubstr(" | curl ")) << "a command that is no post got it";
    }
    EXPECT_EQ(posts, 2);
}

// The files of the folder that are not in the earlier listing.
std::vector<std::string> newFiles(const std::string& folder,
                                  const std::vector<std::string>& before) {
    std::vector<std::string> added;
    for (const std::string& name : listDirectory(folder)) {
        if (std::find(before.begin(), before.end(), name) == before.end()) added.push_back(name);
    }
    return added;
}

// A command that crashes while it holds the pass phrase in its environment
// (the shell of the signing command aborts) leaves no core file, though the
// caller allows them: the same crash outside the tool leaves one where the
// kernel's core pattern puts it (the crashing process's folder, or the folder
// that an absolute pattern names). A pattern that pipes the core to a handler
// is not stopped by the limit, and is not tested here.
TEST_F(Secrets, CrashingCommandLeavesNoCoreFile) {
    std::string pattern = textOf("/proc/sys/kernel/core_pattern");
    pattern = pattern.substr(0, pattern.find('\n'));
    if (pattern.empty() || pattern[0] == '|') {
        GTEST_SKIP() << "SKIPPED LOUDLY: the core pattern '" << pattern
                     << "' pipes core files to a handler";
    }
    const auto slash = pattern.rfind('/');
    if (slash != std::string::npos &&
        (pattern[0] != '/' || pattern.substr(0, slash).find('%') != std::string::npos)) {
        GTEST_SKIP() << "SKIPPED LOUDLY: the core pattern '" << pattern
                     << "' names a folder that this test does not look into";
    }
    const std::string control = dir_.makeDir("control");
    const std::string work = dir_.makeDir("work");
    const auto coreFolder = [&](const std::string& crashedIn) {
        return slash == std::string::npos ? crashedIn
                                          : (slash == 0 ? "/" : pattern.substr(0, slash));
    };
    const auto allowingCores = [](const Invocation& inner) {
        return inside("/bin/sh", {"-c", "ulimit -c unlimited && exec \"$0\" \"$@\""}, inner);
    };
    const std::vector<std::string> controlBefore = listDirectory(coreFolder(control));
    const RunResult crash =
        run(allowingCores({"/bin/sh", {"-c", "kill -ABRT $$"}, {}, {}}), StartOptions{control});
    const std::vector<std::string> controlCores = newFiles(coreFolder(control), controlBefore);
    for (const std::string& core : controlCores) {
        std::filesystem::remove(coreFolder(control) + "/" + core);
    }
    if (crash.exitCode == 125 || controlCores.empty()) {
        GTEST_SKIP() << "SKIPPED LOUDLY: the kernel wrote no core file for a crash outside the "
                        "tool either (core pattern '"
                     << pattern << "'): " << crash.err;
    }
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::vector<std::string> before = listDirectory(coreFolder(work));

    const RunResult result =
        run(allowingCores(invocation(resigningArgs(elf), fault("dgst .*-sign ", "kill -ABRT $$"))),
            StartOptions{work});

    EXPECT_EQ(injectedSteps().size(), 1U);
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, HasSubstr(": ended by signal 6 (Aborted)\n"));
    EXPECT_THAT(newFiles(coreFolder(work), before), IsEmpty());
    expectTempDirClean();
}

// The tool's memory holds the pass phrase: it is not dumpable, which /proc
// shows to another user as its files belonging to root. Run as nobody, it is
// held up writing its help to a full pipe meanwhile.
TEST_F(Secrets, ToolIsNotDumpable) {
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
    waitUntil(waiting, std::chrono::seconds(30));
    ASSERT_TRUE(waiting()) << textOf(status);

    EXPECT_THAT(textOf(status), HasSubstr("\nUid:\t65534\t"));
    EXPECT_EQ(ownerOfStatus(), 0U) << "a dumpable process's files belong to its user";
    kill(helping.pid(), SIGTERM);
    EXPECT_EQ(helping.wait().exitCode, 255);
}

}  // namespace
}  // namespace qvtest
