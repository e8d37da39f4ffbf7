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
    };
    for (const Case& c : std::vector<Case>{{"the whole chain", {inter, root}, "CN=Root"},
                                           {"intermediates only", {inter}, "CN=Root"},
                                           {"no chain", {}, "CN=Inter"},
                                           {"the root only", {root}, "CN=Inter"},
                                           {"a loop of names", {loopA, loopB}, "CN=Loop"}}) {
        EXPECT_EQ(chainTop(leaf, c.cas), c.top) << c.what;
    }
    const Certificate selfSigned = ca("CN=Self", "CN=Self", std::nullopt);
    EXPECT_EQ(chainTop(selfSigned, {}), "CN=Self");
    EXPECT_NE(std::string(missingIssuer(leaf).what()).find("'CN=Inter'"), std::string::npos);
    EXPECT_NE(std::string(missingIssuer(leaf).what()).find("-certfile chain.pem"),
              std::string::npos);
}

// Of several keys, only a single code signer among their certificates is
// chosen; otherwise the refusal names every entry.
TEST(SignerPolicy, OnlyASingleCodeSignerOfSeveralKeysIsChosen) {
    const Certificate code = signer(std::nullopt, std::nullopt, std::nullopt);
    Certificate tls = signer(std::nullopt, std::nullopt, kTlsOnly);
    tls.subject = "CN=Server";
    const Certificate caCertificate = ca("CN=Inter", "CN=Root", std::nullopt);
    const PfxEntry a{"01", "a"};
    const PfxEntry b{"02", "b"};
    const PfxEntry unpaired{"", "c"};
    EXPECT_EQ(onlyCodeSigner("s.pfx", {tls, code}, {a, b}), 1U);
    EXPECT_EQ(onlyCodeSigner("s.pfx", {code, caCertificate}, {a, b}), 0U);
    struct Case {
        std::vector<Certificate> certificates;
        std::vector<PfxEntry> entries;
        std::string said;
    };
    for (const Case& c : std::vector<Case>{
             {{code, code}, {a, b}, "2 of their certificates are code signers: entry 'a'"},
             {{tls, caCertificate}, {a, b}, "none of their certificates are code signers"},
             {{tls, code}, {a, unpaired}, "none of their certificates are code signers"},
             {{tls, code},
              {a},
              "none of their certificates are code signers: entry 'a' "
              "('CN=Server'), 'CN=Signer'"}}) {
        try {
            onlyCodeSigner("s.pfx", c.certificates, c.entries);
            ADD_FAILURE() << c.said;
        } catch (const SignerCertificateError& refused) {
            EXPECT_NE(std::string(refused.what()).find(c.said), std::string::npos)
                << refused.what();
        }
    }
}

// The advice of a chain that does not reach the trust store calls only a
// self-signed certificate a root, and otherwise names where the chain stops.
TEST(SignerPolicy, UntrustedChainAdviceNamesWhatTheChainIs) {
    const Certificate leaf = signer(std::nullopt, std::nullopt, std::nullopt);
    const Certificate root = ca("CN=Root", "CN=Root", std::nullopt);
    const Certificate inter = ca("CN=Inter", "CN=Root", std::nullopt);
    EXPECT_EQ(untrustedChainAdvice(leaf, {inter, root}).rfind("The signer's root 'CN=Root'", 0),
              0U);
    for (const auto& cas : {std::vector<Certificate>{}, std::vector<Certificate>{root}}) {
        const std::string advice = untrustedChainAdvice(leaf, cas);
        EXPECT_EQ(advice.rfind("The chain that the file carries stops at 'CN=Signer', which is "
                               "not self-signed: its issuer 'CN=Inter' is missing.",
                               0),
                  0U)
            << advice;
    }
    EXPECT_EQ(chainStop(leaf, {inter}).subject, "CN=Inter");
    EXPECT_NE(untrustedChainAdvice(leaf, {inter}).find("stops at 'CN=Inter'"), std::string::npos);
}

}  // namespace
