// The rules of signers, keys and chains, on facts made for each case.
#include "SignerPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qvsignelf;

namespace {

using Names = std::optional<std::vector<std::string>>;

const Names kTlsOnly = std::vector<std::string>{"TLS Web Server Authentication"};
const Names kWithCode = std::vector<std::string>{"TLS Web Server Authentication", "Code Signing"};

Certificate ca(const std::string& subject, const std::string& issuer, Names extendedKeyUsage) {
    Certificate certificate;
    certificate.subject = subject;
    certificate.issuer = issuer;
    certificate.basicConstraints = std::vector<std::string>{"CA:TRUE"};
    certificate.extendedKeyUsage = std::move(extendedKeyUsage);
    return certificate;
}

Certificate signer(Names basicConstraints, Names keyUsage, Names extendedKeyUsage) {
    Certificate certificate;
    certificate.subject = "CN=Signer";
    certificate.issuer = "CN=Inter";
    certificate.basicConstraints = std::move(basicConstraints);
    certificate.keyUsage = std::move(keyUsage);
    certificate.extendedKeyUsage = std::move(extendedKeyUsage);
    return certificate;
}

// The message of the rule that fails, or "" when every rule passes.
template <typename Check>
std::string refusal(Check check) {
    try {
        check();
        return "";
    } catch (const SignerCertificateError& error) {
        return error.what();
    }
}

TEST(SignerPolicy, OnlyACertificateMeantForCodeSigns) {
    const std::string notForCode = "the signer certificate is not meant to sign code: ";
    const Names notCa = std::vector<std::string>{"CA:FALSE"};
    const Names digital = std::vector<std::string>{"Digital Signature"};
    const Names code = std::vector<std::string>{"Code Signing"};
    struct Case {
        const char* what;
        Certificate certificate;
        std::string refusal;
    };
    for (const Case& c : std::vector<Case>{
             {"a code signer", signer(notCa, digital, code), ""},
             {"no extensions at all", signer(std::nullopt, std::nullopt, std::nullopt), ""},
             {"any extended key usage",
              signer(notCa, digital, std::vector<std::string>{"Any Extended Key Usage"}), ""},
             {"a CA", signer(std::vector<std::string>{"CA:TRUE"}, digital, code),
              notForCode + "it is a CA certificate."},
             {"no digital signatures",
              signer(notCa, std::vector<std::string>{"Key Encipherment"}, code),
              notForCode + "its key usage does not include digital signatures."},
             {"TLS only", signer(notCa, digital, kTlsOnly),
              notForCode + "its extended key usage does not include code signing."}}) {
        EXPECT_EQ(refusal([&] { requireCodeSigner(c.certificate); }), c.refusal) << c.what;
    }
}

TEST(SignerPolicy, SignerMustBeValidAtTheTimeOfSigning) {
    Certificate certificate = signer(std::nullopt, std::nullopt, std::nullopt);
    certificate.notBefore = 1577836800;  // 2020-01-01 00:00:00Z
    certificate.notAfter = 1580515200;   // 2020-02-01 00:00:00Z
    struct Case {
        std::time_t now;
        std::string refusal;
    };
    for (const Case& c : std::vector<Case>{
             {1577836799,
              "the signer certificate is not valid before 2020-01-01 00:00:00Z: a file signed "
              "with it would not verify until then."},
             {1577836800, ""},
             {1580515200, ""},
             {1580515201,
              "the signer certificate expired on 2020-02-01 00:00:00Z: a file signed with it "
              "would not verify."}}) {
        EXPECT_EQ(refusal([&] { requireValidAt(certificate, c.now); }), c.refusal) << c.now;
    }
}

TEST(SignerPolicy, OnlyRsaAndEcKeysSignWithSha512) {
    for (const char* type : {"rsaEncryption", "rsassaPss", "id-ecPublicKey"}) {
        EXPECT_TRUE(signsWithSha512(type)) << type;
    }
    for (const char* type : {"ED25519", "ED448", "dsaEncryption", ""}) {
        EXPECT_FALSE(signsWithSha512(type)) << type;
    }
    EXPECT_STREQ(unusableKey("").what(),
                 "the signing key cannot make SHA-512 signatures: its type is unknown (RSA and EC "
                 "keys can).");
}

// Verification: the CA certificates that openssl took from the untrusted list
// are judged by their copies there; a name may stand for several.
TEST(SignerPolicy, ChainIsJudgedByTheCertificatesOpensslUsed) {
    const Certificate tls = ca("CN=Inter", "CN=Root", kTlsOnly);
    const Certificate code = ca("CN=Inter", "CN=Root", kWithCode);
    const Certificate root = ca("CN=Root", "CN=Root", std::nullopt);
    struct Case {
        const char* what;
        std::vector<ChainCa> chain;
        std::vector<Certificate> untrusted;
        bool accepted;
    };
    for (const Case& c : std::vector<Case>{
             {"a CA that allows code signing", {{"CN=Inter", true}}, {code}, true},
             {"a CA without extended key usage", {{"CN=Root", false}}, {root}, true},
             {"a TLS-only CA", {{"CN=Inter", true}}, {code, tls}, false},
             {"a TLS-only CA of the trust store that the file holds too",
              {{"CN=Inter", false}},
              {tls},
              false},
             {"a CA of the trust store alone", {{"CN=Inter", false}}, {}, true},
             {"a CA of the list that the file does not show", {{"CN=Inter", true}}, {root}, false},
             {"an unrelated TLS-only CA in the file", {{"CN=Root", false}}, {root, tls}, true}}) {
        EXPECT_EQ(refusal([&] { requireCodeSigningChain(c.chain, c.untrusted); }).empty(),
                  c.accepted)
            << c.what;
    }
}

// Signing follows the issuer names from the signer through the .pfx file's CA
// certificates: only those on the way count.
TEST(SignerPolicy, SigningChainFollowsTheIssuers) {
    const Certificate leaf = signer(std::nullopt, std::nullopt, std::nullopt);
    const Certificate root = ca("CN=Root", "CN=Root", std::nullopt);
    const Certificate tlsRoot = ca("CN=Root", "CN=Root", kTlsOnly);
    const Certificate inter = ca("CN=Inter", "CN=Root", kWithCode);
    const Certificate otherTls = ca("CN=Other", "CN=Root", kTlsOnly);

    EXPECT_EQ(refusal([&] { requireSigningChain(leaf, {inter, root, otherTls}); }), "");
    EXPECT_EQ(refusal([&] {
                  requireSigningChain(leaf, {inter, tlsRoot});
              }),
              "the CA certificate 'CN=Root' may not issue code signers: its extended key usage "
              "does not include code signing.");
    EXPECT_NE(refusal([&] { requireSigningChain(leaf, {ca("CN=Inter", "CN=Root", kTlsOnly)}); }),
              "");
}

// Where the signer's path by issuer names ends, and whether the file holds the
// signer's issuer: what the advice and the refusal of a chainless .pfx file name.
TEST(SignerPolicy, ChainTopAndIssuer) {
    const Certificate leaf = signer(std::nullopt, std::nullopt, std::nullopt);
    const Certificate root = ca("CN=Root", "CN=Root", std::nullopt);
    const Certificate inter = ca("CN=Inter", "CN=Root", std::nullopt);
    const Certificate loopA = ca("CN=Inter", "CN=Loop", std::nullopt);
    const Certificate loopB = ca("CN=Loop", "CN=Inter", std::nullopt);
    struct Case {
        const char* what;
        std::vector<Certificate> cas;
        std::string top;
        bool holdsIssuer;
    };
    for (const Case& c : std::vector<Case>{{"the whole chain", {inter, root}, "CN=Root", true},
                                           {"intermediates only", {inter}, "CN=Root", true},
                                           {"no chain", {}, "CN=Inter", false},
                                           {"the root only", {root}, "CN=Inter", false},
                                           {"a loop of names", {loopA, loopB}, "CN=Loop", true}}) {
        EXPECT_EQ(chainTop(leaf, c.cas), c.top) << c.what;
        EXPECT_EQ(holdsIssuer(leaf, c.cas), c.holdsIssuer) << c.what;
    }
    const Certificate selfSigned = ca("CN=Self", "CN=Self", std::nullopt);
    EXPECT_EQ(chainTop(selfSigned, {}), "CN=Self");
    EXPECT_NE(std::string(missingIssuer(leaf).what()).find("'CN=Inter'"), std::string::npos);
    EXPECT_NE(std::string(missingIssuer(leaf).what()).find("-certfile chain.pem"),
              std::string::npos);
}

}  // namespace
