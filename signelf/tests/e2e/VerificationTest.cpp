// Verification: what makes it fail, with which message, and that it never
// changes the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "Elf.h"
#include "ElfLayout.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

class Verification : public SignElfTest {
  protected:
    void SetUp() override {
        SignElfTest::SetUp();
        if (!IsSkipped()) tsa_.emplace();
    }

    // A copy of hello signed with the RSA 2048 key and time-stamped.
    std::string timestampedCopy(const std::string& name = "hello") const {
        return signedCopy(name, {"-t", tsa_->url()});
    }

    // The error of a signature that openssl rejects for the reason.
    std::string rejected(const std::string& reason) const {
        return signatureRejected(tempDir_, "hello", reason);
    }

    // Verifies a file that must not verify, by the tool and by the independent checks.
    void expectRejected(const std::string& elf, const std::string& errPattern) {
        const std::string before = readFile(elf);
        const RunResult result = verify(elf);
        EXPECT_THAT(result.err, MatchesRegex(errPattern));
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.exitCode, 255);
        EXPECT_EQ(readFile(elf), before) << "verification must not change the file";
        EXPECT_NE(independentlyVerify(elf).exitCode, 0) << "the independent checks disagree";
    }

    std::optional<TsaServer> tsa_;
};

// openssl writes its diagnostic of a wrong signature on standard error, which
// makes it an error rather than a mismatch: of a signature over other bytes...
const std::string kBadSignature = "bad signature";
// ...and of a signature that is not one of this key: a padding that is wrong,
// or, when the value that the key makes of it starts with a zero byte (one
// damaged signature in about fifty), a block type that is wrong.
const std::string kInvalidPadding = "(invalid padding|block type is not 01)";

// The advice after openssl's text when the chain ends at a root not trusted here.
std::string untrustedRoot(const std::string& root) {
    return "The signer's root '" + root +
           "' is not trusted here: to verify this file, add that root to the trust store that "
           "openssl reads (the file SSL_CERT_FILE or the directory SSL_CERT_DIR names).\n";
}

const std::string kUndecodableSigner =
    "Verification failure, Certificate chain cannot be verified\\.\n"
    "The signer certificate section holds a certificate that does not decode\\.\n";

TEST_F(Verification, ChangingAnyCoveredByteFails) {
    // The changed byte of the PEM text of .certificate is no base64 character any
    // more: the signer certificate fails before the signature.
    const std::string signedOnce = timestampedCopy("signed");
    for (const auto& [name, pattern] :
         {std::pair<std::string, std::string>{".text", rejected(kBadSignature)},
          {".rodata", rejected(kBadSignature)},
          {".dynstr", rejected(kBadSignature)},
          {".certificate", kUndecodableSigner},
          {".cachain", rejected(kBadSignature)},
          {".timestamp", rejected(kBadSignature)},
          {".signature", rejected(kInvalidPadding)}}) {
        SCOPED_TRACE(name);
        const std::string elf = copyOf(signedOnce);
        const Section target = section(elf, name);
        flipByte(elf, target.offset + target.size / 2);
        expectRejected(elf, pattern);
    }
}

TEST_F(Verification, RemovingASectionFails) {
    const std::string notSigned = "Verification failure, Bundle not signed\\.\n";
    const std::string signedOnce = timestampedCopy("signed");
    for (const auto& [name, pattern] :
         {std::pair<std::string, std::string>{".certificate", notSigned},
          {".signature", notSigned},
          {".cachain", rejected(kBadSignature)},
          {".timestamp", rejected(kBadSignature)}}) {
        SCOPED_TRACE(name);
        const std::string elf = copyOf(signedOnce);
        removeSection(elf, name);
        expectRejected(elf, pattern);
    }
}

TEST_F(Verification, OtherSignatureBytesAreAMismatchNotAnUnsignedFile) {
    const std::string elf = timestampedCopy();
    replaceSection(elf, ".signature", std::string(256, '\x5a'));
    expectRejected(elf, rejected(kInvalidPadding));
}

// The signed file is rebuilt from the image and the signature into a file of
// its own: an in-place rebuild would have objcopy copy the whole file back.
TEST_F(Verification, RebuildsTheSignedFileIntoAFileOfItsOwn) {
    const std::string elf = signedCopy();
    const RunResult verbose = qvsignelf({"--verbose", "-v", "-i", elf});
    ASSERT_EQ(verbose.exitCode, 0) << verbose.err;
    std::istringstream lines(verbose.out);
    int updates = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("objcopy --update-section ", 0) != 0) continue;
        ++updates;
        EXPECT_THAT(line, MatchesRegex("objcopy --update-section [^ ]+ '[^']+' '[^']+'")) << line;
    }
    EXPECT_EQ(updates, 2) << "the image from the input, the signed file from the image";
}

TEST_F(Verification, UnsignedFileIsNotSigned) {
    const std::string elf = copyOf(Fixtures::get().hello);
    expectRejected(elf, "Verification failure, Bundle not signed\\.\n");
}

TEST_F(Verification, NotAnElfFileFailsWithObjcopysReason) {
    const std::string text = dir_.path("notes.txt");
    writeFile(text, "not an ELF file\n");
    expectRejected(text, "qvsignelf error: error executing objcopy --dump-section .signature='" +
                             workFilePattern(tempDir_, "notes.txt_.sig") + "' '" +
                             escapeRegex(text) + "' '" +
                             workFilePattern(tempDir_, "notes.txt_.tmp") +
                             "'\nobjcopy: .*file format not recognized\n");
}

// openssl's text comes first; the last line names the root that is not trusted here.
TEST_F(Verification, SignerOfAnUntrustedRootIsRefused) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("untrusted")).exitCode, 0);
    expectRejected(elf,
                   "qvsignelf error: error executing openssl verify -show_chain -nameopt "
                   "compat -untrusted '" +
                       workFilePattern(tempDir_, "hello_.crt_cachain") + "' '" +
                       workFilePattern(tempDir_, "hello_.crt") + "'\n.+\n" +
                       escapeRegex(untrustedRoot("O=qvsignelf test, CN=Untrusted Root CA")));
}

// The trust anchors are openssl's default store, here SSL_CERT_FILE: the same
// file fails when the store does not hold its root.
TEST_F(Verification, TrustComesFromTheDefaultStore) {
    const std::string elf = timestampedCopy();
    Invocation otherStore = invocation({"-v", "-i", elf});
    otherStore.env.emplace_back("SSL_CERT_FILE", pki().file("other-root.pem"));

    const RunResult result = run(otherStore);

    EXPECT_THAT(result.err, StartsWith("qvsignelf error: error executing openssl verify"));
    EXPECT_THAT(result.err, EndsWith("\n" + untrustedRoot("O=qvsignelf test, CN=Test Root CA")));
    EXPECT_THAT(result.out, Not(HasSubstr("Verified OK")));
    EXPECT_EQ(result.exitCode, 255);
}

// A certificate of the signer's path that its issuer's CRL in SSL_CERT_DIR
// revokes, the signer or a CA: signing refuses it before any change, and a
// file that it signed elsewhere fails verification, naming the certificate,
// the date and the CRL, the newest of the issuer's wherever it stands. The
// issuer is the CA that openssl matches, also where the signer names it in
// other letters and spaces. Where the machine holds no CRL of the issuer
// nothing changes, and a CRL that does not list the certificate lets it
// verify.
TEST_F(Verification, RevokedCertificateFailsWhereTheMachineHoldsItsIssuersCrl) {
    const std::string both = pki().file("crl-dir") + ":" + pki().file("root-crl-dir");
    const std::string inter = "O=qvsignelf test, CN=Test Intermediate CA";
    struct Case {
        const char* pfx;
        std::string crlDirectories;
        // The revoked certificate and its issuer; empty when the file verifies.
        std::string revoked;
        std::string issuer;
        std::string crlDirectory;
        // The number of the CRL that lists it, of the issuer's CRLs there.
        const char* crlNumber = "0";
    };
    for (const Case& c : std::vector<Case>{
             {"leaf-revoked", pki().file("crl-dir"), "Test Revoked Signer", inter, "crl-dir"},
             {"leaf-revoked", pki().file("crl-renewed-dir"), "Test Revoked Signer", inter,
              "crl-renewed-dir", "1"},
             {"leaf-revoked", pki().file("crl-reordered-dir"), "Test Revoked Signer", inter,
              "crl-reordered-dir"},
             {"leaf-under-revoked", both, "Test Revoked Intermediate CA",
              "O=qvsignelf test, CN=Test Root CA", "root-crl-dir"},
             {"leaf-namecase", pki().file("namecase-crl-dir"),
              "Test Signer of the Name Matching CA", "O=QVSIGNELF  TEST, CN=test name  matching CA",
              "namecase-crl-dir"},
             {"leaf-revoked", pki().noCertDir(), "", "", ""},
             {"leaf-under-revoked", pki().file("crl-dir"), "", "", ""},
             {"leaf-rsa2048", both, "", "", ""},
             // A CA renewed with the same key: the path is its current certificate.
             {"leaf-renewed-inter", pki().file("root-crl-dir"), "", "", ""}}) {
        SCOPED_TRACE(std::string(c.pfx) + " with " + c.crlDirectories);
        const Environment withCrls{{"SSL_CERT_DIR", c.crlDirectories}};
        const std::string elf = copyOf(Fixtures::get().hello);
        const RunResult signing = qvsignelf(signingArgs(elf, pfx(c.pfx)), withCrls);
        const bool leftAlone = readFile(elf) == readFile(Fixtures::get().hello);
        ASSERT_EQ(sign(elf, pfx(c.pfx)).exitCode, 0) << "no CRL here: the signer signs";
        const RunResult verification = qvsignelf({"-v", "-i", elf}, withCrls);
        if (c.revoked.empty()) {
            EXPECT_EQ(signing.out, "Signing complete.\n") << signing.err;
            EXPECT_EQ(verification.out, "Verified OK\n") << verification.err;
            continue;
        }
        const std::string reason =
            "he certificate 'O=qvsignelf test, CN=" + c.revoked +
            "' was revoked on [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}Z by its "
            "issuer '" +
            escapeRegex(c.issuer) + "' \\(its CRL " + escapeRegex(pki().file(c.crlDirectory)) +
            "/[0-9a-f]{8}\\.r" + c.crlNumber + "\\)\\.\n";
        EXPECT_THAT(signing.err, MatchesRegex("qvsignelf error: t" + reason));
        EXPECT_EQ(signing.exitCode, 255);
        EXPECT_TRUE(leftAlone) << "the refusal must come before any change";
        EXPECT_THAT(verification.err,
                    MatchesRegex("Verification failure, Certificate chain cannot be "
                                 "verified\\.\nT" +
                                 reason));
        EXPECT_EQ(verification.out, "");
        EXPECT_EQ(verification.exitCode, 255);
        EXPECT_EQ(verify(elf).out, "Verified OK\n") << "without the CRL the file verifies";
    }
}

// A CRL of an issuer on the path that openssl cannot read, even beside a
// current one, fails signing and verification with openssl's reason.
TEST_F(Verification, UnreadableCrlOfAnIssuerFailsTheRun) {
    const std::string crls = dir_.makeDir("crls");
    // The intermediate's name hash, as the CRL's rehash name in crl-dir gives it.
    std::string hash;
    for (const auto& entry : std::filesystem::directory_iterator(pki().file("crl-dir"))) {
        const std::string name = entry.path().filename().string();
        if (name.size() == 11 && name.compare(8, 3, ".r0") == 0) hash = name.substr(0, 8);
    }
    ASSERT_FALSE(hash.empty());
    writeFile(crls + "/" + hash + ".r0", readFile(pki().file("inter-before.crl")));
    writeFile(crls + "/" + hash + ".r1", "not a CRL\n");
    const Environment withCrls{{"SSL_CERT_DIR", crls}};
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string unreadable = "\nCould not read CRL from " + crls + "/" + hash + ".r1\n";

    const RunResult signing = qvsignelf(signingArgs(elf, pfx("leaf-rsa2048")), withCrls);
    EXPECT_THAT(signing.err, StartsWith("qvsignelf error: error executing { openssl crl -in "));
    EXPECT_THAT(signing.err, HasSubstr(unreadable));
    EXPECT_EQ(signing.exitCode, 255);
    EXPECT_TRUE(readFile(elf) == readFile(Fixtures::get().hello)) << "the file must stay as it was";

    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
    const RunResult verification = qvsignelf({"-v", "-i", elf}, withCrls);
    EXPECT_THAT(verification.err, HasSubstr(unreadable));
    EXPECT_EQ(verification.out, "");
    EXPECT_EQ(verification.exitCode, 255);
}

// A directory of the store that this user may search but not list can hold
// CRLs that openssl reads by name: the run fails instead of passing them over.
TEST_F(Verification, CrlDirectoryThatCannotBeListedFailsTheRun) {
    if (geteuid() != 0) GTEST_SKIP() << "SKIPPED LOUDLY: the case is made as root for another user";
    const std::string crls = dir_.makeDir("crls");
    for (const auto& entry : std::filesystem::directory_iterator(pki().file("crl-dir"))) {
        copyFile(entry.path(), crls + "/" + entry.path().filename().string());
        chmod((crls + "/" + entry.path().filename().string()).c_str(), 0644);
    }
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-revoked")).exitCode, 0);
    chmod(elf.c_str(), 0644);
    chmod(dir_.path().c_str(), 0755);
    chown(tempDir_.c_str(), 65534, 65534);
    chmod(crls.c_str(), 0311);

    const RunResult result =
        run(inside("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", "--"},
                   invocation({"-v", "-i", elf}, {{"SSL_CERT_DIR", crls}})));

    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(result.err, "qvsignelf error: listing the CRLs of the trust store's directory '" +
                              crls + "' (SSL_CERT_DIR): Permission denied\n");
    expectTempDirClean();
}

// A file whose chain stops at a certificate that is not self-signed names it
// and its missing issuer; no intermediate is called a root.
TEST_F(Verification, ChainThatStopsShortNamesTheMissingIssuer) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(referenceSign(elf, pfx("leaf-nochain")).exitCode, 0);
    const RunResult result = verify(elf);
    EXPECT_THAT(result.err,
                EndsWith("\nThe chain that the file carries stops at 'O=qvsignelf test, CN=Test "
                         "Signer RSA 2048', which is not self-signed: its issuer 'O=qvsignelf "
                         "test, CN=Test Intermediate CA' is missing. To verify this file, add "
                         "that issuer and the CAs above it to the trust store that openssl reads "
                         "(SSL_CERT_FILE, SSL_CERT_DIR); to ship files that verify wherever the "
                         "root is trusted, sign them again with the chain in the .pfx file or in "
                         "the trust store of the signing machine.\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("root 'O=qvsignelf test, CN=Test Intermediate CA'")));
    EXPECT_EQ(result.exitCode, 255);
}

}  // namespace
}  // namespace qvtest
