/*
 * Turns a test's request into a command line and an environment, runs it, and hands back its
 * result. Runs of the tool take their words and environment from invocation(); sign(), verify()
 * and signedCopy() reach it through qvsignelf(), which adds the check for leftovers, while tests
 * that need a running process start one from invocation() themselves. Fault injection is only an
 * environment passed along that path, and its record is read back after the run. The free
 * functions build helper commands and regular expressions for expected messages.
 */
#include "SignElfTest.h"

#include <unistd.h>

#include <chrono>
#include <sstream>

#include "Elf.h"
#include "Paths.h"
#include "TestData.h"

namespace qvtest {

void SignElfTest::SetUpTestSuite() {
    // Read, or made when the program runs outside ctest, before the first test.
    if (missingPrograms().empty()) {
        pki();
        Fixtures::get();
    }
}

void SignElfTest::SetUp() {
    // When a program is missing, the suite's set-up has built neither the PKI nor the fixtures, so
    // the skip here must come before a test body asks for them.
    const std::string missing = missingPrograms();
    if (!missing.empty()) GTEST_SKIP() << "missing:" << missing << " (run scripts/setup.sh)";
}

std::string SignElfTest::copyOf(const std::string& fixture, const std::string& name) const {
    const std::string copy = dir_.path(name);
    copyFile(fixture, copy);
    return copy;
}

Environment SignElfTest::withShell(Environment env) {
    // The default goes in front, so that a SHELL entry given by the test, such as the one from
    // fault(), comes later and takes effect.
    env.insert(env.begin(), {"SHELL", "/bin/sh"});
    return env;
}

Invocation SignElfTest::invocation(std::vector<std::string> args, Environment env) const {
    // The test's own words follow, so a test can still append another -d, as the one with the full
    // disk does.
    args.insert(args.begin(), {"-d", tempDir_});
    env.insert(env.begin(), {{"SSL_CERT_FILE", pki().roots()},
                             {"SSL_CERT_DIR", pki().noCertDir()},
                             {"PFX_PASSPHRASE", std::nullopt},
                             {leftovers_.name(), leftovers_.value()}});
    return {program_, std::move(args), {}, withShell(std::move(env))};
}

RunResult SignElfTest::qvsignelf(std::vector<std::string> args, Environment env) const {
    RunResult result = run(invocation(std::move(args), std::move(env)));
    expectTempDirClean();
    return result;
}

std::vector<std::string> SignElfTest::signingArgs(const std::string& elf,
                                                  const std::string& pfxFile,
                                                  std::vector<std::string> extra) const {
    std::vector<std::string> args{"-s", "-i", elf, "-f", pfxFile, "-p", pki().passPhrase()};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

RunResult SignElfTest::sign(const std::string& elf, const std::string& pfxFile,
                            std::vector<std::string> extra) const {
    return qvsignelf(signingArgs(elf, pfxFile, std::move(extra)));
}

RunResult SignElfTest::verify(const std::string& elf) const { return qvsignelf({"-v", "-i", elf}); }

RunResult SignElfTest::referenceSign(const std::string& elf, const std::string& pfxFile,
                                     Environment env) const {
    env.emplace_back("PFX_PASSPHRASE", pki().passPhrase());
    return run({"/bin/sh", {kReferenceSigner, "sign", elf, tempDir_, pfxFile}, {}, env});
}

std::string SignElfTest::signedCopy(const std::string& name, std::vector<std::string> extra) const {
    const std::string elf = copyOf(Fixtures::get().hello, name);
    const RunResult signing = sign(elf, pfx("leaf-rsa2048"), std::move(extra));
    // A failed expectation does not end the function: the path is returned all the same, and the
    // test goes on with whatever the signing left.
    EXPECT_EQ(signing.exitCode, 0) << "signing the copy failed: " << signing.err;
    return elf;
}

RunResult SignElfTest::independentlyVerify(const std::string& elf) {
    return run({"/bin/bash", {kVerifier, elf, pki().roots(), pki().file("tsa-chain.pem")}, {}, {}});
}

void SignElfTest::expectTempDirClean() const {
    // Work files exist while the tool runs, so a test that starts a process itself must wait for
    // its end before this check.
    EXPECT_TRUE(listDirectory(tempDir_).empty())
        << "left in --tempdir: " << ::testing::PrintToString(listDirectory(tempDir_));
}

Environment SignElfTest::fault(const std::string& step, const std::string& action) const {
    return {{"SHELL", kFaultShell},
            {"QV_FAULT_MATCH", step},
            {"QV_FAULT_ACTION", action},
            {"QV_FAULT_RECORD", faultRecord_},
            {"QV_FAULT_LOG", faultLog_}};
}

std::vector<std::string> SignElfTest::injectedSteps() const {
    std::istringstream record(textOf(faultRecord_));
    std::vector<std::string> lines;
    // A command line that contains line breaks gives several entries, and further runs in the same
    // test add to the same record.
    for (std::string line; std::getline(record, line);) lines.push_back(line);
    return lines;
}

Invocation underCaller(Invocation tool, const std::string& fault, const std::string& made) {
    return inside(kCaller, {fault, "--mark", made, "--"}, tool);
}

Invocation readOnlyMapper(const std::string& file, const std::string& ready) {
    const char* const script =
        "import mmap, sys, time\n"
        "f = open(sys.argv[1], 'rb')\n"
        "m = mmap.mmap(f.fileno(), 0, prot=mmap.PROT_READ)\n"
        "open(sys.argv[2], 'w').close()\n"
        "for _ in range(1200):\n"
        "    sum(m[i] for i in range(0, len(m), 4096))\n"
        "    time.sleep(0.05)\n";
    return {kPython, {"-c", script, file, ready}, {}, {}};
}

bool mapperReady(const std::string& ready) {
    // Existence alone is the signal, so a second mapper in the same test needs a marker name of
    // its own.
    return waitUntil([&] { return access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(30));
}

std::string escapeRegex(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        // The backslash is in the set too; "a.b+c" becomes "a\.b\+c", while '/', '-' and '_' stay
        // as they are.
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string workFilePattern(const std::string& tempDir, const std::string& name) {
    return escapeRegex(tempDir) + "/qvsignelf-[A-Za-z0-9]{6}/" + escapeRegex(name);
}

std::string signatureRejected(const std::string& tempDir, const std::string& name,
                              const std::string& reason) {
    // Openssl may report further errors before or after the one that matters; this takes zero or
    // more whole lines, and excluding the line break keeps each repetition within one line.
    const std::string anyLine = "([0-9A-F]+:error:[^\n]*\n)*";
    return "qvsignelf error: error executing openssl dgst -sha512 -verify '" +
           workFilePattern(tempDir, name + "_.pb.pem") + "' -signature '" +
           workFilePattern(tempDir, name + "_.sig") + "' '" +
           workFilePattern(tempDir, name + "_.tmp") + "'\n" + anyLine +
           "[0-9A-F]+:error:[0-9A-F]+:rsa routines:[A-Za-z0-9_]+:" + reason + ":[^\n]*\n" + anyLine;
}

}  // namespace qvtest
