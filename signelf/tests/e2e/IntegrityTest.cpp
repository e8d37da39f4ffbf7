// What verification covers beyond the signed image: every byte of the file, a
// signer meant to sign code, and one signer certificate in front of the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>

#include <algorithm>
#include <cstddef>

#include "Elf.h"
#include "ElfLayout.h"
#include "Paths.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kUncovered =
    "Verification failure, Signature does not match.\n"
    "The file holds bytes that the signature does not cover.\n";
const std::string kChainFailure = "Verification failure, Certificate chain cannot be verified.\n";

class IntegrityBase : public SignElfTest {
  protected:
    // Signs the file as the shell reference does, which makes no check of its own
    // on the signer; extra environment settings reach the script.
    RunResult referenceSign(const std::string& elf, const std::string& pfxFile,
                            Environment env = {}) const {
        env.emplace_back("PFX_PASSPHRASE", pki().passPhrase());
        return run({"/bin/sh", {kReferenceSigner, "sign", elf, tempDir_, pfxFile}, {}, env});
    }

    // Verification must refuse the file and leave it as it was.
    void expectRefused(const std::string& elf) const {
        const std::string before = readFile(elf);
        const RunResult result = verify(elf);
        EXPECT_EQ(result.exitCode, 255) << result.err;
        EXPECT_THAT(result.out, Not(HasSubstr("Verified OK")));
        EXPECT_THAT(result.err, MatchesRegex("(Verification failure, Signature does not match\\.\n"
                                             "(The file holds .+\n)?|qvsignelf error: .+)"));
        EXPECT_EQ(readFile(elf), before);
    }
};

class Integrity : public IntegrityBase {};

struct Change {
    std::string what;
    std::uint64_t offset;
};

// The first, a middle and the last entry of a header table.
std::vector<std::uint64_t> sampleEntries(const ByteRange& table, std::uint64_t entrySize) {
    const std::uint64_t count = (table.end - table.begin) / entrySize;
    return {table.begin, table.begin + count / 2 * entrySize, table.end - entrySize};
}

// One changed byte in each place where objcopy's rebuilt image may not show it,
// and a few others.
std::vector<Change> changesOf(const std::string& elf) {
    const ElfLayout layout = elfLayout(elf);
    std::vector<Change> changes;
    for (const ByteRange& gap : layout.gaps) {
        changes.push_back({"gap at " + std::to_string(gap.begin), (gap.begin + gap.end) / 2});
    }
    for (std::uint64_t padding = EI_PAD; padding < EI_NIDENT; ++padding) {
        changes.push_back({"e_ident padding", padding});
    }
    for (const std::uint64_t entry :
         sampleEntries(layout.programHeaders, layout.programHeaderSize)) {
        changes.push_back({"p_paddr", entry + offsetof(Elf64_Phdr, p_paddr) + 1});
    }
    for (const std::uint64_t entry :
         sampleEntries(layout.sectionHeaders, layout.sectionHeaderSize)) {
        changes.push_back({"sh_offset", entry + offsetof(Elf64_Shdr, sh_offset) + 1});
    }
    for (std::uint64_t sample = 1; sample < 5; ++sample) {
        changes.push_back({"sample", layout.fileSize * sample / 5});
    }
    return changes;
}

TEST_F(Integrity, EveryByteOfTheFileIsCovered) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
    const std::string signedBytes = readFile(elf);
    ASSERT_EQ(verify(elf).out, "Verified OK\n");
    ASSERT_FALSE(elfLayout(elf).gaps.empty()) << "the fixture should have padding to change";

    for (const Change& change : changesOf(elf)) {
        SCOPED_TRACE(change.what + ", byte " + std::to_string(change.offset));
        writeFile(elf, signedBytes);
        flipByte(elf, change.offset);
        expectRefused(elf);
    }

    writeFile(elf, signedBytes + "appended");
    const RunResult appended = verify(elf);
    EXPECT_EQ(appended.err, kUncovered);
    EXPECT_EQ(appended.out, "");
    EXPECT_EQ(appended.exitCode, 255);
    EXPECT_NE(independentlyVerify(elf).exitCode, 0);
}

// The loader maps a section's real place while objcopy reads a copy that the
// section header points at: the changed program runs, and must not verify.
TEST_F(Integrity, ShadowedSectionRunsChangedBytesAndFails) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);

    shadowSection(elf, ".rodata", "fixture: hello", "fixture: HACKD");

    EXPECT_EQ(run({elf, {}, {}, {}}).out, "qvsignelf fixture: HACKD\n");
    const RunResult result = verify(elf);
    EXPECT_EQ(result.err, kUncovered);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_NE(independentlyVerify(elf).exitCode, 0) << "the independent checks disagree";
}

// .certificate must begin as openssl's export does, so that the certificate
// that verification checks is the one that the listing shows first.
TEST_F(Integrity, OnlyExportTextMayPrecedeTheSignerCertificate) {
    const std::string signer = readFile(pki().file("leaf-rsa2048.pem"));
    const std::string der = dir_.path("signer.der");
    ASSERT_EQ(run({"/usr/bin/openssl",
                   {"x509", "-in", pki().file("leaf-rsa2048.pem"), "-outform", "DER", "-out", der},
                   {},
                   {}})
                  .exitCode,
              0);
    const std::string publicKey = run({"/usr/bin/openssl",
                                       {"pkey", "-in", pki().file("leaf-rsa2048.key"), "-pubout"},
                                       {},
                                       {}})
                                      .out;
    ASSERT_THAT(publicKey, HasSubstr("-----BEGIN PUBLIC KEY-----"));
    const std::string exportLines =
        "Bag Attributes: <No Attributes>\n"
        "subject=O = qvsignelf test, CN = Test Signer RSA 2048\n"
        "issuer=O = qvsignelf test, CN = Test Intermediate CA\n";
    const std::string otherData = kChainFailure +
                                  "The signer certificate section holds other data before its "
                                  "first PEM certificate.\n";

    struct Case {
        std::string what;
        std::string contents;
        std::string err;  // empty when the file verifies
    };
    for (const Case& c : std::vector<Case>{
             {"the certificate alone", signer, ""},
             {"openssl's lines of a bag without attributes", exportLines + signer, ""},
             {"a DER certificate", readFile(der) + readFile(pki().file("leaf-rsa4096.pem")),
              otherData},
             {"other text", "Signed by: me\n" + signer, otherData},
             {"a control character", "subject=CN = \x1b[2J\n" + signer, otherData},
             {"a public key", publicKey + signer, otherData}}) {
        SCOPED_TRACE(c.what);
        const std::string elf = copyOf(Fixtures::get().hello);
        const std::string section = dir_.path("section");
        writeFile(section, c.contents);
        const RunResult signing =
            referenceSign(elf, pfx("leaf-rsa2048"), {{"SIGNER_SECTION_FILE", section}});
        ASSERT_EQ(signing.exitCode, 0) << signing.err;

        const RunResult result = verify(elf);

        EXPECT_EQ(result.err, c.err);
        EXPECT_EQ(result.out, c.err.empty() ? "Verified OK\n" : "");
        EXPECT_EQ(result.exitCode, c.err.empty() ? 0 : 255);
    }
}

struct SignerCase {
    const char* pfx;
    // Why the signer is refused; empty for a signer that may sign code.
    const char* reason;
};

void PrintTo(const SignerCase& c, std::ostream* os) { *os << c.pfx; }

class CodeSigner : public IntegrityBase, public ::testing::WithParamInterface<SignerCase> {};

TEST_P(CodeSigner, OnlyASignerMeantToSignCodeSignsAndVerifies) {
    const SignerCase& c = GetParam();
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string unsignedBytes = readFile(elf);

    const RunResult signing = sign(elf, pfx(c.pfx));
    const std::string reason = c.reason;
    if (reason.empty()) {
        EXPECT_EQ(signing.out, "Signing complete.\n");
        EXPECT_EQ(signing.exitCode, 0) << signing.err;
        EXPECT_EQ(verify(elf).out, "Verified OK\n");
    } else {
        EXPECT_EQ(
            signing.err,
            "qvsignelf error: the signer certificate is not meant to sign code: " + reason + "\n");
        EXPECT_EQ(signing.out, "");
        EXPECT_EQ(signing.exitCode, 255);
        EXPECT_EQ(readFile(elf), unsignedBytes) << "a refused signing must leave the file alone";
    }

    // A file that a signer without the check wrote.
    writeFile(elf, unsignedBytes);
    const RunResult referenceSigning = referenceSign(elf, pfx(c.pfx));
    ASSERT_EQ(referenceSigning.exitCode, 0) << referenceSigning.err;
    const RunResult verification = verify(elf);
    if (reason.empty()) {
        EXPECT_EQ(verification.out, "Verified OK\n");
        EXPECT_EQ(verification.err, "");
        EXPECT_EQ(verification.exitCode, 0);
    } else {
        EXPECT_EQ(
            verification.err,
            kChainFailure + "The signer certificate is not meant to sign code: " + reason + "\n");
        EXPECT_EQ(verification.out, "");
        EXPECT_EQ(verification.exitCode, 255);
    }
}

const char* const kNoCodeSigning = "its extended key usage does not include code signing.";

INSTANTIATE_TEST_SUITE_P(
    Signers, CodeSigner,
    ::testing::Values(SignerCase{"leaf-serverauth", kNoCodeSigning},
                      SignerCase{"leaf-email", kNoCodeSigning},
                      SignerCase{"ca-signer", "its key usage does not include digital signatures."},
                      SignerCase{"leaf-noext", ""}, SignerCase{"leaf-anyusage", ""},
                      SignerCase{"leaf-rsa2048", ""}),
    [](const auto& instance) {
        std::string name = instance.param.pfx;
        name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
        return name;
    });

}  // namespace
}  // namespace qvtest
