#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Process.h"
#include "TempDir.h"
#include "TestPki.h"

namespace qvtest {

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
    // Runs qvsignelf with --tempdir, then checks that the temporary directory is
    // as it was: no work file and no private directory left, whatever the outcome.
    RunResult qvsignelf(std::vector<std::string> args, Environment env = {}) const;
    // The words of a signing of elf with the .pfx file and the test pass phrase.
    std::vector<std::string> signingArgs(const std::string& elf, const std::string& pfxFile,
                                         std::vector<std::string> extra = {}) const;
    RunResult sign(const std::string& elf, const std::string& pfxFile,
                   std::vector<std::string> extra = {}) const;
    RunResult verify(const std::string& elf) const;
    // The independent verifier script: exit status 0 when the file checks out.
    static RunResult independentlyVerify(const std::string& elf);

    void expectTempDirClean() const;

    TempDir dir_{"e2e"};
    std::string tempDir_ = dir_.makeDir("tmp");
};

// The private work directory inside --tempdir: "qvsignelf-" and six characters.
std::string workFilePattern(const std::string& tempDir, const std::string& name);

// An ERE-safe copy of a literal text.
std::string escapeRegex(const std::string& text);

}  // namespace qvtest
