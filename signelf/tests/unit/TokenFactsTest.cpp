// Reading PKCS#11 URIs, and the PKCS#11 tools' printouts of the test token:
// the printouts are those of the real pkcs11-tool.
#include "TokenFacts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"
#include "TestToken.h"

using namespace qvsignelf;

namespace {

using qvtest::TestToken;

// One URI and what reading it must give.
struct UriCase {
    const char* name;
    std::string uri;
    KeyUri read;
};

void PrintTo(const UriCase& c, std::ostream* os) { *os << c.name; }

class KeyUris : public ::testing::TestWithParam<UriCase> {};

TEST_P(KeyUris, ReadAsWritten) {
    const KeyUri read = parseKeyUri(GetParam().uri);
    const KeyUri& expected = GetParam().read;
    EXPECT_EQ(read.isPkcs11, expected.isPkcs11);
    EXPECT_EQ(read.path, expected.path);
    EXPECT_EQ(read.modulePath, expected.modulePath);
    EXPECT_EQ(read.pinSource, expected.pinSource);
    EXPECT_EQ(read.holdsPin, expected.holdsPin);
}

INSTANTIATE_TEST_SUITE_P(
    TokenFacts, KeyUris,
    ::testing::Values(UriCase{"PathOnly",
                              "pkcs11:token=Release;id=%01",
                              {"pkcs11:token=Release;id=%01", "", "", true, false}},
                      UriCase{"NotPkcs11", "/etc/key.pem", {"", "", "", false, false}},
                      UriCase{"ModulePathDecoded",
                              "pkcs11:id=%01?module-path=/opt/my%20hsm/lib.so",
                              {"pkcs11:id=%01", "/opt/my hsm/lib.so", "", true, false}},
                      UriCase{"PinSourceBesideModule",
                              "pkcs11:id=%01?pin-source=file:/run/pin&module-path=/m.so",
                              {"pkcs11:id=%01", "/m.so", "file:/run/pin", true, false}},
                      UriCase{"PinValueInTheQuery",
                              "pkcs11:id=%01?pin-value=1234",
                              {"pkcs11:id=%01", "", "", true, true}},
                      UriCase{"PinValueInThePath",
                              "pkcs11:token=a;pin-value=1234",
                              {"pkcs11:token=a;pin-value=1234", "", "", true, true}},
                      UriCase{"PinValueAsAnotherName",
                              "pkcs11:object=pin-value",
                              {"pkcs11:object=pin-value", "", "", true, false}}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(TokenFacts, PercentEscapesDecodeAndOthersStay) {
    EXPECT_EQ(percentDecoded("My%20Token%2a"), "My Token*");
    EXPECT_EQ(percentDecoded("100%"), "100%");
    EXPECT_EQ(percentDecoded("%zz%4"), "%zz%4");
}

// The serial joins a URI that names none, percent-encoded; a URI's own
// serial stays.
TEST(TokenFacts, SerialJoinsTheUriUnlessItNamesOne) {
    EXPECT_EQ(withSerial("pkcs11:token=a;id=%01", "7d23dd5b"),
              "pkcs11:token=a;id=%01;serial=7d23dd5b");
    EXPECT_EQ(withSerial("pkcs11:", "12 34/5"), "pkcs11:serial=12%2034%2F5");
    EXPECT_EQ(withSerial("pkcs11:serial=1;id=%01", "2"), "pkcs11:serial=1;id=%01");
    EXPECT_EQ(pathAttribute("pkcs11:token=My%20Token;serial=ab", "token"), "My Token");
    EXPECT_EQ(pathAttribute("pkcs11:token=a", "serial"), "");
    EXPECT_EQ(spacesEncoded("pkcs11:token=My Token;object=a b"),
              "pkcs11:token=My%20Token;object=a%20b");
}

// What the PKCS#11 tools print when they cannot use the module, as they print it.
struct FailureCase {
    const char* name;
    std::string errorOutput;
    ModuleFailure failure;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ModuleFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(ModuleFailures, ReadFromTheToolsText) {
    EXPECT_EQ(moduleFailure(GetParam().errorOutput), GetParam().failure);
}

INSTANTIATE_TEST_SUITE_P(
    TokenFacts, ModuleFailures,
    ::testing::Values(
        FailureCase{"NotLoaded",
                    "sc_dlopen failed: /x.so: cannot open shared object file\n"
                    "error: Failed to load pkcs11 module\nAborting.\n",
                    ModuleFailure::notLoaded},
        FailureCase{"NotStarted",
                    "error: PKCS11 function C_Initialize failed: rv = CKR_GENERAL_ERROR (0x5)\n",
                    ModuleFailure::notStarted},
        FailureCase{"NoSlots", "No slots.\n", ModuleFailure::noSlots},
        FailureCase{"TokenGoneForAMoment",
                    "No matching initialized token was found for private key\n",
                    ModuleFailure::transient},
        FailureCase{"SessionClosed", "error: rv = CKR_SESSION_CLOSED (0xb0)\n",
                    ModuleFailure::transient},
        FailureCase{"WrongPinIsNone", "error: C_Login failed: rv = CKR_PIN_INCORRECT (0xa0)\n",
                    ModuleFailure::none}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(TokenFacts, InitializeErrorIsTheModulesOwn) {
    EXPECT_EQ(initializeError("Main C_Initialize(NULL) rv:CKR_GENERAL_ERROR\n"
                              "error: PKCS11 function C_Initialize failed: rv = "
                              "CKR_GENERAL_ERROR (0x5)\nAborting.\n"),
              "CKR_GENERAL_ERROR (0x5)");
    EXPECT_EQ(initializeError("No slots.\n"), "");
}

// The test token's listing: its two tokens, and the slot without a token
// that SoftHSM2 always adds, which is none.
TEST(TokenFacts, TokenListingGivesEveryTokenWithItsFlags) {
    const TestToken* token = TestToken::get();
    if (token == nullptr)
        GTEST_SKIP() << "SKIPPED LOUDLY: missing:" << TestToken::missingPrograms();
    const qvtest::TempDir dir("facts");
    const std::string conf = token->copyInto(dir.path());
    const std::string listing =
        qvtest::runOrThrow({"/usr/bin/pkcs11-tool",
                            {"--module", TestToken::kModule, "--list-token-slots"},
                            {},
                            {{"SOFTHSM2_CONF", conf}}});
    std::vector<TokenInfo> tokens = readTokenList(listing);
    ASSERT_EQ(tokens.size(), 2U) << listing;
    // SoftHSM2 lists its tokens in the order of their folders' names.
    if (tokens[0].label != "qvsignelf test") std::swap(tokens[0], tokens[1]);
    EXPECT_EQ(tokens[0].label, "qvsignelf test");
    EXPECT_EQ(tokens[0].manufacturer, "SoftHSM project");
    EXPECT_EQ(tokens[0].model, "SoftHSM v2");
    EXPECT_EQ(tokens[0].serial.size(), 16U);
    EXPECT_EQ(tokens[0].pinMin, 4U);
    EXPECT_EQ(tokens[0].pinMax, 255U);
    EXPECT_EQ(tokens[0].slotId.rfind("0x", 0), 0U) << tokens[0].slotId;
    EXPECT_TRUE(tokens[0].hasFlag("login required"));
    EXPECT_FALSE(tokens[0].hasFlag("user PIN locked"));
    EXPECT_EQ(tokens[1].label, "qvsignelf ed25519");

    qvtest::setTokenFlags(conf, 0x40000);
    const std::string locked =
        qvtest::runOrThrow({"/usr/bin/pkcs11-tool",
                            {"--module", TestToken::kModule, "--list-token-slots"},
                            {},
                            {{"SOFTHSM2_CONF", conf}}});
    for (const TokenInfo& each : readTokenList(locked)) {
        EXPECT_TRUE(each.hasFlag("user PIN locked")) << locked;
    }
}

// Each token attribute of the URI must be the token's, decoded; the object's
// attributes do not name a token.
TEST(TokenFacts, UriNamesTheTokensOfItsAttributes) {
    TokenInfo token;
    token.label = "My Token";
    token.manufacturer = "Maker";
    token.model = "Model 1";
    token.serial = "0123";
    EXPECT_TRUE(namesToken("pkcs11:token=My%20Token;id=%01", token));
    EXPECT_TRUE(namesToken("pkcs11:object=codesign", token));
    EXPECT_TRUE(namesToken("pkcs11:manufacturer=Maker;model=Model%201;serial=0123", token));
    EXPECT_FALSE(namesToken("pkcs11:token=My%20Token;serial=9999", token));
    EXPECT_FALSE(namesToken("pkcs11:token=My", token));
    EXPECT_FALSE(namesToken("pkcs11:model=Model", token));
}

// The objects that pkcs11-tool lists on the test token after a login: the
// keys that URIs name, and the certificates with what identifies them.
TEST(TokenFacts, ObjectListingGivesKeysAndCertificates) {
    const TestToken* token = TestToken::get();
    if (token == nullptr)
        GTEST_SKIP() << "SKIPPED LOUDLY: missing:" << TestToken::missingPrograms();
    const qvtest::TempDir dir("facts");
    const std::string conf = token->copyInto(dir.path());
    const std::string listing =
        qvtest::runOrThrow({"/usr/bin/pkcs11-tool",
                            {"--module", TestToken::kModule, "--token-label", "qvsignelf test",
                             "--login", "--pin", "env:QV_PIN", "--list-objects"},
                            {},
                            {{"SOFTHSM2_CONF", conf}, {"QV_PIN", token->pin()}}});
    const std::vector<TokenObject> objects = readObjectList(listing);
    const auto count = [&](const std::string& uri) {
        return std::count_if(objects.begin(), objects.end(),
                             [&](const TokenObject& object) { return namesKey(uri, object); });
    };
    EXPECT_EQ(count("pkcs11:token=qvsignelf%20test"), 4) << listing;
    EXPECT_EQ(count("pkcs11:id=%01"), 1);
    EXPECT_EQ(count("pkcs11:object=codesign-ec;type=private"), 1);
    EXPECT_EQ(count("pkcs11:object=codesign-ec;type=cert"), 0);
    EXPECT_EQ(count("pkcs11:id=%01;object=codesign-ec"), 0);
    const auto signer = std::find_if(objects.begin(), objects.end(), [](const TokenObject& o) {
        return o.isCertificate() && o.id == "01";
    });
    ASSERT_NE(signer, objects.end()) << listing;
    EXPECT_EQ(signer->label, "codesign-rsa");
    EXPECT_EQ(signer->subject, "O=qvsignelf test, CN=Test Signer RSA 2048");
    EXPECT_EQ(signer->serialNumber.size(), 32U);
    EXPECT_EQ(certificateUrl("7d23 dd", *signer),
              "pkcs11:serial=7d23%20dd;id=%01;object=codesign-rsa;type=cert");
    EXPECT_EQ(std::count_if(objects.begin(), objects.end(),
                            [](const TokenObject& o) { return o.isCertificate(); }),
              4);
}

}  // namespace
