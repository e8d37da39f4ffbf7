// Only a signer whose files verify signs: a signer meant to sign code, under
// CAs meant for code, valid now, with a key that makes SHA-512 signatures and
// a chain that can reach the trust store. Each refusal comes before any
// change; and what a signer without these checks made fails verification for
// the same reason.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "Elf.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::MatchesRegex;

struct SignerCase {
    const char* pfx;
    // The signing error after "qvsignelf error: "; empty for a signer that signs.
    std::string refusal;
    // Standard error of the verification of a file that the reference signer made
    // with it, as a regular expression: empty when the file verifies, none when the
    // reference signer cannot make one either.
    std::optional<std::string> verificationError;
};

void PrintTo(const SignerCase& c, std::ostream* os) { *os << c.pfx; }

// The time of the last change of the file's inode: a signing that refuses
// before it changes anything leaves it as it was.
std::int64_t changeTime(const std::string& path) {
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return -1;
    return std::int64_t{status.st_ctim.tv_sec} * 1000000000 + status.st_ctim.tv_nsec;
}

class CodeSigner : public SignElfTest, public ::testing::WithParamInterface<SignerCase> {};

TEST_P(CodeSigner, OnlyASignerWhoseFilesVerifySigns) {
    const SignerCase& c = GetParam();
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string unsignedBytes = readFile(elf);
    const std::int64_t changed = changeTime(elf);

    const RunResult signing = sign(elf, pfx(c.pfx));
    if (c.refusal.empty()) {
        EXPECT_EQ(signing.out, "Signing complete.\n");
        EXPECT_EQ(signing.exitCode, 0) << signing.err;
        EXPECT_EQ(verify(elf).out, "Verified OK\n");
    } else {
        EXPECT_EQ(signing.err, "qvsignelf error: " + c.refusal + "\n");
        EXPECT_EQ(signing.out, "");
        EXPECT_EQ(signing.exitCode, 255);
        EXPECT_EQ(readFile(elf), unsignedBytes) << "a refused signing must leave the file alone";
        EXPECT_EQ(changeTime(elf), changed) << "the refusal must come before any change";
    }

    // A file that a signer without these checks wrote.
    writeFile(elf, unsignedBytes);
    const RunResult referenceSigning = referenceSign(elf, pfx(c.pfx));
    if (!c.verificationError) {
        EXPECT_NE(referenceSigning.exitCode, 0) << "the reference signer signed after all";
        return;
    }
    ASSERT_EQ(referenceSigning.exitCode, 0) << referenceSigning.err;
    const RunResult verification = verify(elf);
    EXPECT_THAT(verification.err, MatchesRegex(*c.verificationError));
    EXPECT_EQ(verification.out, c.verificationError->empty() ? "Verified OK\n" : "");
    EXPECT_EQ(verification.exitCode, c.verificationError->empty() ? 0 : 255);
}

const std::string kNotForCode = "the signer certificate is not meant to sign code: ";
const std::string kNoCodeSigning = "its extended key usage does not include code signing.";
const std::string kNoDigitalSignature = "its key usage does not include digital signatures.";
const std::string kCaSigner = kNotForCode + "it is a CA certificate.";
const std::string kTlsOnlyCa =
    "the CA certificate 'O=qvsignelf test, CN=Test TLS-only Intermediate CA' may not issue code "
    "signers: its extended key usage does not include code signing.";
const std::string kNoIssuer =
    "the .pfx file holds no certificate of the signer's issuer 'O=qvsignelf test, CN=Test "
    "Intermediate CA', and the trust store here (SSL_CERT_FILE, SSL_CERT_DIR) holds none either: "
    "files signed with it could not verify. Export the .pfx file with its chain: openssl pkcs12 "
    "-export -in signer.pem -inkey signer.key -certfile chain.pem -out signer.pfx (chain.pem: the "
    "issuer and every CA above it but the root).";

// The verification error for a refusal whose reason verification gives too.
std::string chainFailure(const std::string& refusal) {
    std::string reason = refusal;
    reason[0] = static_cast<char>(std::toupper(reason[0]));
    return escapeRegex(kChainFailure + reason + "\n");
}

std::string verifyCommandFails(const std::string& why) {
    return "qvsignelf error: error executing openssl verify .*\nerror [0-9]+ at 0 depth lookup: " +
           why + "\n.*";
}

INSTANTIATE_TEST_SUITE_P(
    Signers, CodeSigner,
    ::testing::Values(
        SignerCase{"leaf-rsa2048", "", ""}, SignerCase{"leaf-rsa4096", "", ""},
        SignerCase{"leaf-ec256", "", ""}, SignerCase{"leaf-nonrepudiation", "", ""},
        SignerCase{"leaf-codetime", "", ""}, SignerCase{"leaf-noext", "", ""},
        SignerCase{"leaf-anyusage", "", ""}, SignerCase{"leaf-legacy", "", std::nullopt},
        SignerCase{"leaf-interonly", "", ""}, SignerCase{"direct", "", ""},
        SignerCase{"leaf-nochain", kNoIssuer,
                   verifyCommandFails("unable to get local issuer certificate")},
        SignerCase{"leaf-serverauth", kNotForCode + kNoCodeSigning,
                   chainFailure(kNotForCode + kNoCodeSigning)},
        SignerCase{"leaf-email", kNotForCode + kNoCodeSigning,
                   chainFailure(kNotForCode + kNoCodeSigning)},
        SignerCase{"leaf-nodigital", kNotForCode + kNoDigitalSignature,
                   chainFailure(kNotForCode + kNoDigitalSignature)},
        SignerCase{"ca-signer", kCaSigner, chainFailure(kCaSigner)},
        SignerCase{"ca-digital", kCaSigner, chainFailure(kCaSigner)},
        SignerCase{"leaf-under-tls", kTlsOnlyCa, chainFailure(kTlsOnlyCa)},
        SignerCase{"leaf-expired",
                   "the signer certificate expired on 2020-02-01 00:00:00Z: a file signed with "
                   "it would not verify.",
                   verifyCommandFails("certificate has expired")},
        SignerCase{"leaf-notyet",
                   "the signer certificate is not valid before 2090-01-01 00:00:00Z: a file "
                   "signed with it would not verify until then.",
                   verifyCommandFails("certificate is not yet valid")},
        SignerCase{"leaf-ed25519",
                   "the signing key cannot make SHA-512 signatures: its type is ED25519 (RSA "
                   "and EC keys can).",
                   std::nullopt}),
    [](const auto& instance) {
        std::string name = instance.param.pfx;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

// A CA that the signing takes from the trust store to complete the chain is
// embedded, so verification checks it: one that may not issue code signers
// is refused before any change, as one of the .pfx file's is.
class StoreCa : public SignElfTest {};

TEST_F(StoreCa, ThatMayNotIssueCodeSignersIsRefused) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string unsignedBytes = readFile(elf);

    const RunResult signing = qvsignelf(signingArgs(elf, pfx("leaf-under-tls-alone")),
                                        {{"SSL_CERT_DIR", pki().file("tls-inter-dir")}});

    EXPECT_EQ(signing.err, "qvsignelf error: " + kTlsOnlyCa + "\n");
    EXPECT_EQ(signing.exitCode, 255);
    EXPECT_EQ(readFile(elf), unsignedBytes);
}

}  // namespace
}  // namespace qvtest
