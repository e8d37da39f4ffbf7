// Signing with a key on a PKCS#11 token: a SoftHSM2 token of the test PKI's
// keys, reached through openssl's PKCS#11 engine and the PKCS#11 tools, each
// test on its own copy of the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TestToken.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The token flags of PKCS#11 that a token reports about its user PIN.
constexpr unsigned long kPinFinalTry = 0x20000;
constexpr unsigned long kPinLocked = 0x40000;

class TokenSigning : public SignElfTest {
  protected:
    void SetUp() override {
        SignElfTest::SetUp();
        if (token() == nullptr) {
            GTEST_SKIP() << "SKIPPED LOUDLY: missing:" << TestToken::missingPrograms()
                         << " (run scripts/setup.sh)";
        }
        const std::string folder = dir_.makeDir("token");
        conf_ = token()->copyInto(folder);
        // The copies of the token share its serial: each test keeps the
        // turns and marks of its own copy apart.
        state_ = folder + "/state";
    }

    static const TestToken* token() { return TestToken::get(); }

    // The key of the test token with the path attributes after the token's label.
    static std::string key(const std::string& attributes) {
        return std::string("pkcs11:token=") + TestToken::kLabel + ";" + attributes;
    }

    // The copy's token, reached through SoftHSM2's module, the PIN in
    // PFX_PASSPHRASE, and the test's own state directory; a later entry of
    // extra replaces an earlier one.
    Environment tokenEnvironment(Environment extra = {}) const {
        Environment env{{"SOFTHSM2_CONF", conf_},
                        {"PKCS11_MODULE_PATH", module_},
                        {"PFX_PASSPHRASE", token()->pin()},
                        {"XDG_STATE_HOME", state_}};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    RunResult signWithKey(const std::string& elf, std::vector<std::string> words,
                          Environment extra = {}) const {
        words.insert(words.begin(), {"-s", "-i", elf});
        return runWith(std::move(words), tokenEnvironment(std::move(extra)));
    }

    // Runs the tool; the pass phrase variable of the invocation is replaced
    // by the one of env, if any.
    RunResult runWith(std::vector<std::string> args, const Environment& env) const {
        Invocation tool = invocation(std::move(args));
        tool.env.insert(tool.env.end(), env.begin(), env.end());
        RunResult result = run(tool);
        expectTempDirClean();
        return result;
    }

    void expectVerifies(const std::string& elf) const {
        const RunResult verified = verify(elf);
        EXPECT_EQ(verified.exitCode, 0) << verified.err;
        const RunResult independent = independentlyVerify(elf);
        EXPECT_EQ(independent.exitCode, 0) << independent.out << independent.err;
    }

    // {token} in a word stands for the test token's folder, {pin} for its
    // PIN, {module} for SoftHSM2's module, {pki} for the test PKI's folder.
    std::string expanded(std::string word) const {
        for (const auto& [mark, value] :
             {std::pair<std::string, std::string>{"{token}", token()->file("")},
              {"{pin}", token()->pin()},
              {"{serial}", token()->serial()},
              {"{module}", module_},
              {"{pki}", pki().file("")}}) {
            for (std::size_t at; (at = word.find(mark)) != std::string::npos;) {
                word.replace(at, mark.size(), value);
            }
        }
        return word;
    }

    // The turn files of the test's state directory, one per token serial.
    std::vector<std::string> turnFiles() const {
        std::vector<std::string> turns;
        for (const auto& entry : std::filesystem::directory_iterator(state_ + "/qvsignelf")) {
            if (entry.path().filename().string().rfind("turn-", 0) == 0) {
                turns.push_back(entry.path());
            }
        }
        return turns;
    }

    // Signs a file first, so that the token's turn file exists, then holds
    // that turn for the given seconds, as another run of the user would.
    std::unique_ptr<Process> turnHeldFor(const std::string& seconds) {
        const std::string first = copyOf(Fixtures::get().hello, "first");
        EXPECT_EQ(signWithKey(first, {"--key", key("id=%02")}).exitCode, 0);
        const std::vector<std::string> turns = turnFiles();
        EXPECT_EQ(turns.size(), 1U);
        if (turns.size() != 1U) return nullptr;
        auto holder = std::make_unique<Process>(
            Invocation{"/usr/bin/flock", {turns.front(), "sleep", seconds}, {}, {}});
        EXPECT_TRUE(heldByAnother(turns.front())) << "the turn was never held";
        return holder;
    }

    // Waits until another process holds the flock() lock of the file; false
    // when none does within ten seconds.
    static bool heldByAnother(const std::string& file) {
        return waitUntil(
            [&] {
                return run({"/usr/bin/flock", {"-n", file, "true"}, {}, {}}).exitCode != 0;
            },
            std::chrono::seconds(10));
    }

    std::string conf_;
    std::string module_ = TestToken::kModule;
    std::string state_;
};

// One signing that must succeed: the words after "-s -i <elf>", and the
// environment beside the copy's token and the PIN.
struct SigningCase {
    const char* name;
    std::vector<std::string> words;
    Environment env;
};

void PrintTo(const SigningCase& c, std::ostream* os) { *os << c.name; }

class TokenSignings : public TokenSigning, public ::testing::WithParamInterface<SigningCase> {};

// Each file verifies where only the root is trusted, by the tool and by the
// independent verifier.
TEST_P(TokenSignings, SignedFileVerifies) {
    const std::string elf = copyOf(Fixtures::get().hello);
    std::vector<std::string> words;
    for (const std::string& word : GetParam().words) words.push_back(expanded(word));
    Environment env = GetParam().env;
    for (auto& [name, value] : env) {
        if (value) value = expanded(*value);
    }
    const RunResult signing = signWithKey(elf, words, env);
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    EXPECT_EQ(signing.out, "Signing complete.\n");
    EXPECT_EQ(signing.err, "");
    expectVerifies(elf);
}

const std::string kLabelled = std::string("pkcs11:token=") + TestToken::kLabel + ";";

INSTANTIATE_TEST_SUITE_P(
    Token, TokenSignings,
    ::testing::Values(
        SigningCase{"RsaKeyByLabel", {"--key", kLabelled + "object=codesign-rsa"}, {}},
        SigningCase{"EcKeyById", {"--key", kLabelled + "id=%02"}, {}},
        SigningCase{"ModulePathInTheUri",
                    {"--key", kLabelled + "id=%02?module-path={module}"},
                    {{"PKCS11_MODULE_PATH", std::nullopt}}},
        SigningCase{"ThroughP11KitProxy",
                    {"--key", kLabelled + "object=codesign-rsa"},
                    {{"PKCS11_MODULE_PATH", std::nullopt}}},
        SigningCase{"CertificatesFromPemFile",
                    {"--key", kLabelled + "id=%02", "-f", "{token}signer-ec256.pem"},
                    {}},
        SigningCase{"CertificatesFromPfxFile",
                    {"--key", kLabelled + "id=%02", "-f", "{token}signer-ec256-certs.pfx"},
                    {}},
        SigningCase{"CertificatesForAKeyWithoutOne",
                    {"--key", kLabelled + "id=%03", "-f", "{token}signer-rsa3072.pem"},
                    {}},
        SigningCase{"PinGivenWithDashP",
                    {"--key", kLabelled + "id=%01", "-p", "{pin}"},
                    {{"PFX_PASSPHRASE", std::nullopt}}},
        SigningCase{"PinFromPinSource",
                    {"--key", kLabelled + "id=%01?pin-source=file:{token}pin"},
                    {{"PFX_PASSPHRASE", std::nullopt}}},
        SigningCase{"PinFromPinSourceWithANewline",
                    {"--key", kLabelled + "id=%01?pin-source=file:{token}pin-line"},
                    {{"PFX_PASSPHRASE", std::nullopt}}},
        SigningCase{"UriThatNamesTheSerial", {"--key", "pkcs11:serial={serial};id=%02"}, {}}),
    [](const auto& instance) { return std::string(instance.param.name); });

// One signing that must fail before the file changes, with its message.
struct RefusalCase {
    const char* name;
    std::string keyUri;
    std::vector<std::string> words;
    Environment env;
    unsigned long tokenFlags;
    std::string message;
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class TokenRefusals : public TokenSigning, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(TokenRefusals, FileStaysAsItWas) {
    const RefusalCase& refusal = GetParam();
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string before = readFile(elf);
    if (refusal.tokenFlags != 0) setTokenFlags(conf_, refusal.tokenFlags);
    std::vector<std::string> words{"--key", expanded(refusal.keyUri)};
    for (const std::string& word : refusal.words) words.push_back(expanded(word));
    const RunResult signing = signWithKey(elf, words, refusal.env);
    EXPECT_EQ(signing.exitCode, 255);
    EXPECT_THAT(signing.err, HasSubstr("qvsignelf error: " + expanded(refusal.message)));
    EXPECT_THAT(signing.err, Not(HasSubstr(token()->pin())));
    EXPECT_EQ(signing.out, "");
    EXPECT_EQ(readFile(elf), before);
}

const std::string kAdvisePin =
    "Give the token's user PIN with -p or in the environment variable PFX_PASSPHRASE.";

INSTANTIATE_TEST_SUITE_P(
    Token, TokenRefusals,
    ::testing::Values(
        RefusalCase{"WrongPin",
                    kLabelled + "id=%01",
                    {},
                    {{"PFX_PASSPHRASE", "0000"}},
                    0,
                    "the PIN is wrong for the token 'qvsignelf test'. The token allows only a few "
                    "more tries before it locks the PIN.\n" +
                        kAdvisePin},
        RefusalCase{"FinalTryIsNotSpent",
                    kLabelled + "id=%01",
                    {},
                    {},
                    kPinFinalTry,
                    "the token 'qvsignelf test' allows one more try of the user PIN before it "
                    "locks it: qvsignelf does not spend it.\nCheck the PIN, then log in once "
                    "with it to clear the warning"},
        RefusalCase{"NoPin",
                    kLabelled + "id=%01",
                    {},
                    {{"PFX_PASSPHRASE", std::nullopt}},
                    0,
                    "no PIN for the token of the key '" + kLabelled + "id=%01'.\n" + kAdvisePin},
        RefusalCase{"LockedPin",
                    kLabelled + "id=%01",
                    {},
                    {},
                    kPinLocked,
                    "the user PIN of the token 'qvsignelf test' is locked.\nUnlock it"},
        RefusalCase{"NoSuchToken",
                    "pkcs11:token=absent;id=%01",
                    {},
                    {},
                    0,
                    "no token that the module '{module}' reaches matches "
                    "'pkcs11:token=absent;id=%01'.\nPlug the token in"},
        RefusalCase{"UriThatNamesNoOneToken",
                    "pkcs11:id=%01",
                    {},
                    {},
                    0,
                    "the key URI 'pkcs11:id=%01' names no one token: the module '{module}' "
                    "reaches 2 tokens that it matches, "},
        RefusalCase{"UriWithLiteralSpaces",
                    "pkcs11:token=qvsignelf test;id=%01",
                    {},
                    {},
                    0,
                    "the key URI 'pkcs11:token=qvsignelf test;id=%01' holds spaces, which RFC "
                    "7512 URIs write percent-encoded.\nWrite each space as %20: "
                    "'pkcs11:token=qvsignelf%20test;id=%01'.\n"},
        RefusalCase{"ModuleThatCannotStart",
                    kLabelled + "id=%01",
                    {},
                    {{"SOFTHSM2_CONF", "/nonexistent/softhsm2.conf"}},
                    0,
                    "the PKCS#11 module '{module}' cannot start: its C_Initialize failed with "
                    "CKR_GENERAL_ERROR (0x5).\n"},
        RefusalCase{"PfxFileWithAPasswordOfItsOwn",
                    kLabelled + "id=%01",
                    {"-f", "{pki}leaf-rsa2048.pfx"},
                    {},
                    0,
                    "'{pki}leaf-rsa2048.pfx' cannot be read with the token's PIN: with --key, a "
                    ".pfx file is read with the PIN, so one with a password of its own cannot "
                    "give the certificates.\n"},
        RefusalCase{"PinSourceWithoutEnd",
                    kLabelled + "id=%01?pin-source=file:/dev/zero",
                    {},
                    {{"PFX_PASSPHRASE", std::nullopt}},
                    0,
                    "the key URI's pin-source '/dev/zero' holds more than 4096 bytes, which no "
                    "PIN is.\n"},
        RefusalCase{"EmptyPinSource",
                    kLabelled + "id=%01?pin-source=file:/dev/null",
                    {},
                    {{"PFX_PASSPHRASE", std::nullopt}},
                    0,
                    "cannot read the PIN from the key URI's pin-source '/dev/null': it is "
                    "empty.\n"},
        RefusalCase{"NoSuchKey",
                    kLabelled + "object=absent",
                    {},
                    {},
                    0,
                    "the token 'qvsignelf test' holds no private key that matches '" + kLabelled +
                        "object=absent'.\n"},
        RefusalCase{"NoCertificateOnTheToken",
                    kLabelled + "id=%03",
                    {},
                    {},
                    0,
                    "no certificate for the key '" + kLabelled +
                        "id=%03': the token holds none with its ID, and no -f was given.\n"
                        "Give the signer certificate"},
        RefusalCase{"NoCertificateInTheFile",
                    kLabelled + "id=%03",
                    {"-f", "{token}no-certificates.pem"},
                    {},
                    0,
                    "no certificate for the key '" + kLabelled +
                        "id=%03': '{token}no-certificates.pem' holds no certificate.\n"},
        RefusalCase{"CertificateOfAnotherKeyOnTheToken",
                    kLabelled + "id=%04",
                    {},
                    {},
                    0,
                    "the certificate 'O=qvsignelf test, CN=Test Signer RSA 2048' belongs to "
                    "another key than '" +
                        kLabelled + "id=%04': a test signature does not verify with it.\n"},
        RefusalCase{"CertificateOfAnotherKeyInTheFile",
                    kLabelled + "id=%01",
                    {"-f", "{token}signer-ec256.pem"},
                    {},
                    0,
                    "the certificate 'O=qvsignelf test, CN=Test Signer EC P-256' belongs to "
                    "another key than '" +
                        kLabelled + "id=%01'"},
        RefusalCase{"ChainThatNothingHolds",
                    kLabelled + "id=%03",
                    {"-f", "{pki}leaf-rsa3072.pem"},
                    {},
                    0,
                    "the certificate file holds no certificate of the signer's issuer 'O=qvsignelf "
                    "test, CN=Test Intermediate CA', and the trust store here (SSL_CERT_FILE, "
                    "SSL_CERT_DIR) holds none either: files signed with it could not verify. Put "
                    "the issuer and every CA above it but the root after the signer in the file "
                    "given with -f.\n"},
        RefusalCase{"KeyThatCannotMakeSha512Signatures",
                    "pkcs11:token=qvsignelf%20ed25519;id=%05",
                    {},
                    {},
                    0,
                    "the signing key cannot make SHA-512 signatures: its type is ED25519"},
        RefusalCase{"UriThatMatchesSeveralKeys",
                    std::string("pkcs11:token=") + TestToken::kLabel,
                    {},
                    {},
                    0,
                    "the key URI 'pkcs11:token=qvsignelf%20test' matches 4 private keys on the "
                    "token 'qvsignelf test'.\nList the token's keys"},
        RefusalCase{"PinThatTheTokenDoesNotTake",
                    kLabelled + "id=%01",
                    {},
                    {{"PFX_PASSPHRASE", std::string(300, '7')}},
                    0,
                    "the token 'qvsignelf test' did not take the PIN: it takes PINs of 4 to 255 "
                    "bytes.\n"},
        RefusalCase{"KeyBesideOneThatTheEngineCannotList",
                    "pkcs11:token=qvsignelf%20ed25519;id=%06",
                    {},
                    {},
                    0,
                    "the PKCS#11 engine cannot list the keys of the token of "
                    "'pkcs11:token=qvsignelf%20ed25519;id=%06': it holds a key of a type that the "
                    "engine does not know (such as Ed25519).\n"},
        RefusalCase{"ModuleThatCannotBeLoaded",
                    kLabelled + "id=%01?module-path=/nonexistent/module.so",
                    {},
                    {},
                    0,
                    "the PKCS#11 module '/nonexistent/module.so' cannot be loaded.\n"},
        RefusalCase{"PinInTheUri",
                    kLabelled + "id=%01?pin-value=1234",
                    {},
                    {},
                    0,
                    "the key URI holds the PIN (pin-value), which would show in the process "
                    "list, the echo and messages.\nRemove pin-value from the URI. " +
                        kAdvisePin}),
    [](const auto& instance) { return std::string(instance.param.name); });

// The token's other certificates are only candidates: .cachain holds the CAs
// of the signer's path (the intermediate), not the token's other signer
// certificates nor the root.
TEST_F(TokenSigning, ChainHoldsOnlyTheSignersCasOfTheToken) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const RunResult signing = signWithKey(elf, {"--key", key("object=codesign-rsa")});
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    const Section chain = section(elf, ".cachain");
    EXPECT_EQ(readFile(elf).substr(chain.offset, chain.size), readFile(pki().file("inter.pem")));
    expectVerifies(elf);
}

// A URI that holds the PIN is refused before any command runs: the echo shows
// none.
// The copies of the token's certificates only spare later runs a command: a
// state directory without room for them is said, and the files still sign.
TEST_F(TokenSigning, StateDirectoryWithoutRoomForCopiesStillSigns) {
    const std::string state = dir_.makeDir("full-state");
    const Tmpfs tmpfs(state, "1m");
    if (!tmpfs.failure().empty()) GTEST_SKIP() << "SKIPPED LOUDLY: " << tmpfs.failure();
    ASSERT_NE(run({"/bin/sh", {"-c", "cat /dev/zero > \"$0/fill\"", state}, {}, {}}).exitCode, 0)
        << "the disk did not fill";
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string elf = copyOf(Fixtures::get().hello);
        const RunResult signing =
            signWithKey(elf, {"--key", key("id=%01")}, {{"XDG_STATE_HOME", state}});
        EXPECT_EQ(signing.exitCode, 0) << signing.err;
        EXPECT_THAT(signing.err, HasSubstr("qvsignelf: cannot keep a copy of the token's "
                                           "certificate in '"));
        EXPECT_THAT(signing.err, HasSubstr("(No space left on device)\n"));
        expectVerifies(elf);
    }
}

// A pin-source that is a pipe whose writer comes a moment later, as a
// password manager's process substitution or a FIFO gives it, is waited for.
TEST_F(TokenSigning, PinSourceThatIsAPipeIsWaitedFor) {
    const std::string fifo = dir_.path("pin.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Process writer({"/bin/sh",
                    {"-c", "sleep 0.5; printf '%s\\n' \"$QV_PIN\" > \"$0\"", fifo},
                    {},
                    {{"QV_PIN", token()->pin()}}});
    const std::string elf = copyOf(Fixtures::get().hello);

    const RunResult signing = signWithKey(elf, {"--key", key("id=%01?pin-source=file:" + fifo)},
                                          {{"PFX_PASSPHRASE", std::nullopt}});

    EXPECT_EQ(signing.exitCode, 0) << signing.err;
    EXPECT_EQ(writer.wait().exitCode, 0) << "the writer never reached the pipe";
    expectVerifies(elf);
}

TEST_F(TokenSigning, PinInTheUriRunsNoCommand) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const RunResult signing = signWithKey(elf, {"-b", "--key", key("id=%01?pin-value=1234")});
    EXPECT_EQ(signing.exitCode, 255);
    EXPECT_EQ(signing.out, "");
    EXPECT_THAT(signing.err, HasSubstr("holds the PIN (pin-value)"));
}

// The PIN reaches the tools through the environment alone: no command line,
// no argument list of the tool at any command, no echo and no message holds it.
TEST_F(TokenSigning, PinAppearsInNoArgumentListEchoOrMessage) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string log = dir_.path("shell.log");
    const RunResult signing = signWithKey(
        elf, {"-b", "--key", key("id=%01"), "-p", token()->pin()},
        {{"PFX_PASSPHRASE", std::nullopt}, {"SHELL", kRecordingShell}, {"QV_SHELL_LOG", log}});
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    EXPECT_THAT(readFile(log), HasSubstr("openssl dgst -sha512 -sign"));
    EXPECT_THAT(readFile(log), Not(HasSubstr(token()->pin())));
    EXPECT_THAT(signing.out, Not(HasSubstr(token()->pin())));
    EXPECT_THAT(signing.err, Not(HasSubstr(token()->pin())));
}

// A release tree signed with xargs -P: eight signings at once on one token,
// half through p11-kit's proxy and half through SoftHSM2's module, take turns
// on the token and all succeed, and each file verifies.
TEST_F(TokenSigning, EightSigningsAtOnceThroughTwoModules) {
    constexpr int kRuns = 8;
    std::vector<std::string> files;
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < kRuns; ++i) {
        files.push_back(copyOf(Fixtures::get().hello, "hello" + std::to_string(i)));
        Invocation tool = invocation({"-s", "-i", files.back(), "--key", key("id=%02")});
        const Environment env = tokenEnvironment(
            i % 2 == 0 ? Environment{} : Environment{{"PKCS11_MODULE_PATH", std::nullopt}});
        tool.env.insert(tool.env.end(), env.begin(), env.end());
        runs.push_back(std::make_unique<Process>(tool));
    }
    for (int i = 0; i < kRuns; ++i) {
        const RunResult signing = runs[i]->wait();
        EXPECT_EQ(signing.exitCode, 0) << files[i] << ": " << signing.err;
    }
    for (const std::string& file : files) expectVerifies(file);
}

// Another PKCS#11 program that lists the token over and over beside the
// signings cannot be made to wait: a signing that it disturbs past the
// retries says that the token was busy, never that the token, the key or
// the certificate is missing.
TEST_F(TokenSigning, OtherProgramBesideTheSigningsCausesNoFalseCause) {
    const std::string listings = dir_.path("listings");
    writeFile(listings, "");
    const std::string loop = "while :; do p11tool --provider '" + module_ +
                             "' --list-all-certs 'pkcs11:token=qvsignelf%20test' >/dev/null 2>&1 "
                             "&& echo >> '" +
                             listings + "'; done";
    Process beside({"/bin/sh", {"-c", loop}, {}, tokenEnvironment()});
    ASSERT_TRUE(waitUntil([&] { return !readFile(listings).empty(); }, std::chrono::seconds(30)))
        << "the other program never listed the token";
    constexpr int kRuns = 8;
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < kRuns; ++i) {
        Invocation tool =
            invocation({"-s", "-i", copyOf(Fixtures::get().hello, "beside" + std::to_string(i)),
                        "--key", key("id=%01")});
        const Environment env = tokenEnvironment();
        tool.env.insert(tool.env.end(), env.begin(), env.end());
        runs.push_back(std::make_unique<Process>(tool));
    }
    const std::size_t listedBefore = readFile(listings).size();
    int signedFiles = 0;
    for (auto& each : runs) {
        const RunResult signing = each->wait();
        if (signing.exitCode == 0) {
            ++signedFiles;
            continue;
        }
        EXPECT_THAT(signing.err, HasSubstr("was busy or changed during the run")) << signing.err;
    }
    EXPECT_GT(signedFiles, 0);
    EXPECT_GT(readFile(listings).size(), listedBefore) << "the other program stopped listing";
}

// With a time-stamp server, a test signature shows before the exchange that
// the certificate is the key's: a wrong one costs no exchange. A right one
// signs, with the time-stamp.
TEST_F(TokenSigning, TimestampedSigningChecksTheKeyBeforeTheExchange) {
    TsaServer tsa;
    const std::string wrong = copyOf(Fixtures::get().hello, "wrong");
    const RunResult refused = signWithKey(wrong, {"--key", key("id=%04"), "-t", tsa.url()});
    EXPECT_EQ(refused.exitCode, 255);
    EXPECT_THAT(refused.err, HasSubstr("belongs to another key than"));
    EXPECT_EQ(tsa.requests(), 0);
    const std::string elf = copyOf(Fixtures::get().hello);
    const RunResult signing = signWithKey(elf, {"--key", key("id=%01"), "-t", tsa.url()});
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    EXPECT_GT(tsa.requests(), 0);
    expectVerifies(elf);
}

// The turn is a file of the user's own state directory: a lock that any user
// can take on the module file holds no signing up.
TEST_F(TokenSigning, LockOnTheModuleFileHoldsNoSigningUp) {
    Process holder({"/usr/bin/flock", {module_, "sleep", "30"}, {}, {}});
    ASSERT_TRUE(heldByAnother(module_)) << "the module file was never locked";
    const std::string elf = copyOf(Fixtures::get().hello);
    const RunResult signing = signWithKey(elf, {"--key", key("id=%02")});
    EXPECT_EQ(signing.exitCode, 0) << signing.err;
    EXPECT_EQ(signing.err, "");
}

// A run that waits for another run's turn on the token says so once, naming
// the process that holds the turn, and signs once the turn is free.
TEST_F(TokenSigning, WaitForAnotherRunsTurnIsSaidOnceAndNamesTheHolder) {
    const std::unique_ptr<Process> holder = turnHeldFor("2");
    ASSERT_TRUE(holder);
    const std::string elf = copyOf(Fixtures::get().hello);
    const RunResult signing = signWithKey(elf, {"--key", key("id=%02")});
    EXPECT_EQ(signing.exitCode, 0) << signing.err;
    const std::string notice = "qvsignelf: waiting for another run's command on the token ";
    EXPECT_THAT(signing.err, HasSubstr(notice));
    EXPECT_EQ(signing.err.find(notice), signing.err.rfind(notice)) << signing.err;
    EXPECT_THAT(signing.err, HasSubstr("(process " + std::to_string(holder->pid()) + ", flock)\n"));
    expectVerifies(elf);
}

// A turn that another run holds too long ends the wait after its bound, with
// the holder named, and the file stays as it was.
TEST_F(TokenSigning, TurnHeldTooLongEndsTheWaitWithItsHolder) {
    const std::unique_ptr<Process> holder = turnHeldFor("90");
    ASSERT_TRUE(holder);
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string before = readFile(elf);
    const RunResult signing = signWithKey(elf, {"--key", key("id=%02")});
    EXPECT_EQ(signing.exitCode, 255);
    EXPECT_THAT(signing.err,
                HasSubstr("stayed busy: another run (process " + std::to_string(holder->pid()) +
                          ", flock) held its turn for 30 seconds.\n"));
    EXPECT_EQ(readFile(elf), before);
}

// opensc's module without a reader, or without the PC/SC service, lists no
// slot: the message says what it needs.
TEST_F(TokenSigning, ModuleWithoutReaderOrCardSaysWhatItNeeds) {
    const std::string opensc = "/usr/lib/x86_64-linux-gnu/opensc-pkcs11.so";
    const RunResult listing =
        run({"/usr/bin/pkcs11-tool", {"--module", opensc, "--list-token-slots"}, {}, {}});
    if (listing.out.find("No slots.") == std::string::npos &&
        listing.err.find("No slots.") == std::string::npos) {
        GTEST_SKIP() << "SKIPPED LOUDLY: opensc's module finds a slot here, or is missing: "
                     << listing.out << listing.err;
    }
    const std::string elf = copyOf(Fixtures::get().hello);
    const RunResult signing =
        signWithKey(elf, {"--key", key("id=%01")}, {{"PKCS11_MODULE_PATH", opensc}});
    EXPECT_EQ(signing.exitCode, 255);
    EXPECT_THAT(signing.err,
                HasSubstr("qvsignelf error: the PKCS#11 module '" + opensc +
                          "' found no card reader or card (\"No slots.\").\nPlug the reader "
                          "and the card in, and check that the PC/SC service runs (pcscd"));
}

// The token behind the tests' own module, which counts the user PIN's tries
// as a card does and locks after three wrong ones; its log has a line for
// each login that reached it ("good", "wrong", "locked").
class CardLikeToken : public TokenSigning {
  protected:
    void SetUp() override {
        TokenSigning::SetUp();
        if (IsSkipped()) return;
        module_ = kLockingModule;
        counter_ = dir_.path("pin-counter");
    }

    Environment cardEnvironment(Environment extra = {}) const {
        Environment env{{"PKCS11_MODULE_PATH", module_}, {"QV_PIN_COUNTER", counter_}};
        env.insert(env.end(), extra.begin(), extra.end());
        return env;
    }

    RunResult signOnCard(const std::string& elf, const std::string& pin) const {
        return signWithKey(elf, {"--key", key("id=%02")},
                           cardEnvironment({{"PFX_PASSPHRASE", pin}}));
    }

    std::string logins() const {
        std::ifstream log(counter_ + ".log");
        return std::string(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
    }

    void setWrongTries(int tries) const { std::ofstream(counter_) << tries << "\n"; }

    std::string counter_;
};

// Twenty files at -P4 with a wrong PIN: one login in all, and the token does
// not lock. Later runs refuse without a login, even with the right PIN, until
// one good login (here pkcs11-tool's) clears the token's warning; then
// signing works again.
TEST_F(CardLikeToken, WrongPinInABatchCostsOneTry) {
    constexpr int kFiles = 20;
    constexpr int kAtOnce = 4;
    int wrong = 0;
    int earlier = 0;
    for (int done = 0; done < kFiles; done += kAtOnce) {
        std::vector<std::unique_ptr<Process>> runs;
        for (int i = 0; i < kAtOnce; ++i) {
            Invocation tool = invocation(
                {"-s", "-i", copyOf(Fixtures::get().hello, "f" + std::to_string(done + i)), "--key",
                 key("id=%02")});
            const Environment env = tokenEnvironment(cardEnvironment({{"PFX_PASSPHRASE", "0000"}}));
            tool.env.insert(tool.env.end(), env.begin(), env.end());
            runs.push_back(std::make_unique<Process>(tool));
        }
        for (auto& each : runs) {
            const RunResult signing = each->wait();
            EXPECT_EQ(signing.exitCode, 255);
            if (signing.err.find("the PIN is wrong for the token") != std::string::npos) ++wrong;
            if (signing.err.find("in an earlier run") != std::string::npos) ++earlier;
        }
    }
    EXPECT_EQ(wrong, 1);
    EXPECT_EQ(earlier, kFiles - 1);
    EXPECT_EQ(logins(), "wrong\n");

    const std::string elf = copyOf(Fixtures::get().hello);
    const RunResult refused = signOnCard(elf, token()->pin());
    EXPECT_EQ(refused.exitCode, 255);
    EXPECT_THAT(refused.err, HasSubstr("log in once with it to clear the warning, for example "
                                       "with pkcs11-tool --module '" +
                                       module_ + "' --token-label 'qvsignelf test' --login"));
    EXPECT_EQ(logins(), "wrong\n");

    runOrThrow({"/usr/bin/pkcs11-tool",
                {"--module", module_, "--token-label", "qvsignelf test", "--login", "--pin",
                 token()->pin(), "--list-objects"},
                {},
                tokenEnvironment(cardEnvironment())});
    const RunResult signing = signOnCard(elf, token()->pin());
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    EXPECT_EQ(logins().substr(0, 16), "wrong\ngood\ngood\n");
    expectVerifies(elf);
}

// A URI that names no one token sends the PIN to none: the module sees no
// login at all.
TEST_F(CardLikeToken, UriThatNamesNoOneTokenSendsThePinToNone) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const RunResult signing =
        signWithKey(elf, {"--key", "pkcs11:id=%02"}, cardEnvironment({{"PFX_PASSPHRASE", "0000"}}));
    EXPECT_EQ(signing.exitCode, 255);
    EXPECT_THAT(signing.err, HasSubstr("names no one token"));
    EXPECT_EQ(logins(), "");
}

// A run may spend a try that the token allows, and says how many are left;
// it never spends the final one.
TEST_F(CardLikeToken, SingleRunSpendsATryTheTokenAllowsButNeverTheFinalOne) {
    setWrongTries(1);
    const RunResult wrong = signOnCard(copyOf(Fixtures::get().hello, "wrong"), "0000");
    EXPECT_EQ(wrong.exitCode, 255);
    EXPECT_THAT(wrong.err, HasSubstr("the PIN is wrong for the token 'qvsignelf test'. The token "
                                     "allows one more try before it locks the PIN.\n"));
    EXPECT_EQ(logins(), "wrong\n");
    const RunResult refused = signOnCard(copyOf(Fixtures::get().hello), token()->pin());
    EXPECT_EQ(refused.exitCode, 255);
    EXPECT_THAT(refused.err, HasSubstr("allows one more try of the user PIN before it locks it: "
                                       "qvsignelf does not spend it."));
    EXPECT_EQ(logins(), "wrong\n");
}

}  // namespace
}  // namespace qvtest
