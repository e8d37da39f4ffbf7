#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Paths.h"
#include "Process.h"
#include "System.h"
#include "TempDir.h"
#include "TestPki.h"

namespace qvtest {

// True in the sanitizer build, whose programs need /proc and descriptors for
// the sanitizer runtime itself.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

using Environment = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Base of the end-to-end tests: each test has its own directory with a --tempdir
// folder in it, and runs the real qvsignelf with the test PKI's roots as the only
// trusted CA certificates.
class SignElfTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite();
    // Skips the test, naming what is missing, when a program the tests drive is absent.
    void SetUp() override;

    // A copy of a fixture program in this test's directory, under the given name.
    std::string copyOf(const std::string& fixture, const std::string& name = "hello") const;
    // The .pfx file of the test PKI with that base name.
    static std::string pfx(const std::string& name) { return pki().file(name + ".pfx"); }
    static const TestPki& pki() { return TestPki::get(); }

    // qvsignelf runs its commands through $SHELL, which CI and service managers
    // may leave unset: every run the tests start names one, unless the test
    // changes it.
    static Environment withShell(Environment env = {});
    Invocation invocation(std::vector<std::string> args, Environment env = {}) const;
    // From now on the test runs the program whose time-stamp attempts follow
    // each other after a tenth of the pauses: for tests of what an attempt
    // accepts and how it fails, not of the pauses.
    void useBriefTimestampPauses() { program_ = kSignElfBriefPauses; }
    // Runs qvsignelf with --tempdir, then checks that the temporary directory is
    // as it was: no work file and no private directory left, whatever the outcome.
    RunResult qvsignelf(std::vector<std::string> args, Environment env = {}) const;
    // The words of a signing of elf with the .pfx file and the test pass phrase.
    std::vector<std::string> signingArgs(const std::string& elf, const std::string& pfxFile,
                                         std::vector<std::string> extra = {}) const;
    // The words of a signing with the RSA 4096 key, which is not signedCopy()'s.
    std::vector<std::string> resigningArgs(const std::string& elf,
                                           std::vector<std::string> extra = {}) const {
        return signingArgs(elf, pfx("leaf-rsa4096"), std::move(extra));
    }
    RunResult sign(const std::string& elf, const std::string& pfxFile,
                   std::vector<std::string> extra = {}) const;
    RunResult verify(const std::string& elf) const;
    // Signs the file as the shell reference does, which makes no check of its own
    // on the signer; extra environment settings reach the script.
    RunResult referenceSign(const std::string& elf, const std::string& pfxFile,
                            Environment env = {}) const;
    // A copy of hello under the name, signed with the RSA 2048 key and the extra
    // words (a time-stamp server, say); tests that sign it again use another key,
    // so that a signing that was not undone shows in the bytes.
    std::string signedCopy(const std::string& name = "hello",
                           std::vector<std::string> extra = {}) const;
    // The independent verifier script: exit status 0 when the file checks out.
    static RunResult independentlyVerify(const std::string& elf);

    void expectTempDirClean() const;

    // Runs the commands through the fault shell: before each command line that
    // the extended regular expression matches, the shell appends the line to the
    // fault record and then runs the action, which may write to $QV_FAULT_LOG.
    Environment fault(const std::string& step, const std::string& action) const;
    // The lines of the command lines at which the fault was injected.
    std::vector<std::string> injectedSteps() const;

    TempDir dir_{"e2e"};
    std::string tempDir_ = dir_.makeDir("tmp");
    std::string faultRecord_ = dir_.path("fault.record");
    std::string faultLog_ = dir_.path("fault.log");
    // Every run of the tool carries the mark, and so do the processes it starts;
    // those still running when the test ends, however it ends, are killed
    // before its folder goes.
    MarkedProcesses leftovers_{"QV_TEST_RUN", dir_.path()};

  private:
    const char* program_ = kSignElf;
};

// The first line of a verification that fails for the signer's chain.
inline const std::string kChainFailure =
    "Verification failure, Certificate chain cannot be verified.\n";

// The private work directory inside --tempdir: "qvsignelf-" and six characters.
std::string workFilePattern(const std::string& tempDir, const std::string& name);

// The error of a verification of the file (its base name given) whose signature
// openssl rejects, writing the reason ("bad signature") on standard error.
std::string signatureRejected(const std::string& tempDir, const std::string& name,
                              const std::string& reason);

// The tool started by the test caller program with a fault of its host or
// caller in place ("--block-signals"); the caller writes what it made to made.
Invocation underCaller(Invocation tool, const std::string& fault, const std::string& made);

// A program that maps the file for reading only (PROT_READ, as a reader of a
// library's data may) and reads a byte of each page every 50 ms, for a
// minute; it creates the file `ready` once the file is mapped. A page that
// changes under it or is cut off ends it with SIGBUS.
Invocation readOnlyMapper(const std::string& file, const std::string& ready);

// Waits until the started mapper has mapped the file.
bool mapperReady(const std::string& ready);

// An ERE-safe copy of a literal text.
std::string escapeRegex(const std::string& text);

}  // namespace qvtest
