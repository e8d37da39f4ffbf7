// Signing with a key on a PKCS#11 token: a SoftHSM2 token of the test PKI's
// keys, reached through openssl's PKCS#11 engine and the PKCS#11 tools, each
// test on its own copy of the token.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Elf.h"
#include "Paths.h"
#include "SignElfTest.h"
#include "TestToken.h"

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
        module_ = TestToken::moduleCopyIn(folder);
    }

    static const TestToken* token() { return TestToken::get(); }

    // The key of the test token with the path attributes after the token's label.
    static std::string key(const std::string& attributes) {
        return std::string("pkcs11:token=") + TestToken::kLabel + ";" + attributes;
    }

    // The copy's token, reached through SoftHSM2's module, and the PIN in
    // PFX_PASSPHRASE; a later entry of extra replaces an earlier one.
    Environment tokenEnvironment(Environment extra = {}) const {
        Environment env{{"SOFTHSM2_CONF", conf_},
                        {"PKCS11_MODULE_PATH", module_},
                        {"PFX_PASSPHRASE", token()->pin()}};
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
    // PIN, {module} for the test's copy of the module, {pki} for the test
    // PKI's folder.
    std::string expanded(std::string word) const {
        for (const auto& [mark, value] :
             {std::pair<std::string, std::string>{"{token}", token()->file("")},
              {"{pin}", token()->pin()},
              {"{module}", module_},
              {"{pki}", pki().file("")}}) {
            for (std::size_t at; (at = word.find(mark)) != std::string::npos;) {
                word.replace(at, mark.size(), value);
            }
        }
        return word;
    }

    std::string conf_;
    std::string module_;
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
                    {{"PFX_PASSPHRASE", std::nullopt}}}),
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
                    "the PIN is wrong for the token 'qvsignelf test'.\n" + kAdvisePin},
        RefusalCase{"WrongPinOnTheFinalTry",
                    kLabelled + "id=%01",
                    {},
                    {{"PFX_PASSPHRASE", "0000"}},
                    kPinFinalTry,
                    "the PIN is wrong for the token 'qvsignelf test'. The token allows one "
                    "more try before it locks the PIN.\n"},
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
                    "the token 'qvsignelf test' did not take the PIN.\n"},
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

// A release tree signed with xargs -P: eight signings at once on one token all
// succeed, and each file verifies.
TEST_F(TokenSigning, EightSigningsAtOnce) {
    constexpr int kRuns = 8;
    std::vector<std::string> files;
    std::vector<std::unique_ptr<Process>> runs;
    for (int i = 0; i < kRuns; ++i) {
        files.push_back(copyOf(Fixtures::get().hello, "hello" + std::to_string(i)));
        Invocation tool = invocation({"-s", "-i", files.back(), "--key", key("id=%02")});
        const Environment env = tokenEnvironment();
        tool.env.insert(tool.env.end(), env.begin(), env.end());
        runs.push_back(std::make_unique<Process>(tool));
    }
    for (int i = 0; i < kRuns; ++i) {
        const RunResult signing = runs[i]->wait();
        EXPECT_EQ(signing.exitCode, 0) << files[i] << ": " << signing.err;
    }
    for (const std::string& file : files) expectVerifies(file);
}

}  // namespace
}  // namespace qvtest
