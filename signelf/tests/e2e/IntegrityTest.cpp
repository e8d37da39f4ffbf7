// What verification covers beyond the signed image: every byte of the file,
// and one signer certificate in front of the rest.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>

#include <cstddef>
#include <cstdint>

#include "Elf.h"
#include "ElfLayout.h"
#include "Paths.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kUncovered =
    "Verification failure, Signature does not match.\n"
    "The file holds bytes that the signature does not cover.\n";

// Why verification refuses a file with one changed byte.
enum class Refusal {
    uncovered,          // the byte is not in objcopy's image of the file
    signatureRejected,  // the byte is in the image: openssl rejects the signature
    headersRejected,    // objcopy refuses a section that reaches past the end
    namesUnreadable     // objcopy cannot read the section names any more
};

class Integrity : public SignElfTest {
  protected:
    // Verification must refuse the file for the reason and leave it as it was.
    void expectRefused(const std::string& elf, Refusal refusal) const {
        const std::string before = readFile(elf);
        const RunResult result = verify(elf);
        EXPECT_EQ(result.exitCode, 255) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_THAT(result.err, MatchesRegex(errorOf(elf, refusal)));
        EXPECT_EQ(readFile(elf), before);
    }

    std::string errorOf(const std::string& elf, Refusal refusal) const {
        const std::string objcopy =
            "qvsignelf error: error executing objcopy --dump-section .signature='" +
            workFilePattern(tempDir_, "hello_.sig") + "' '" + escapeRegex(elf) + "' '" +
            workFilePattern(tempDir_, "hello_.tmp") + "'\nobjcopy: warning: " + escapeRegex(elf) +
            " has a section extending past end of file\nobjcopy: ";
        switch (refusal) {
            case Refusal::uncovered:
                return escapeRegex(kUncovered);
            case Refusal::signatureRejected:
                return signatureRejected(tempDir_, "hello", "bad signature");
            case Refusal::headersRejected:
                return objcopy + "unable to modify '" + escapeRegex(elf) + "' due to errors\n";
            case Refusal::namesUnreadable:
                return objcopy + escapeRegex(elf) + ": file format not recognized\n";
        }
        return {};
    }
};

struct Change {
    std::string what;
    std::uint64_t offset;
    Refusal refusal;
};

// The first, a middle and the last entry of a header table.
std::vector<std::uint64_t> sampleEntries(const ByteRange& table, std::uint64_t entrySize) {
    const std::uint64_t count = (table.end - table.begin) / entrySize;
    return {table.begin, table.begin + count / 2 * entrySize, table.end - entrySize};
}

// One changed byte in each place where objcopy's rebuilt image may not show it,
// and a few others, with the reason that each is refused for. objcopy keeps the
// physical address of the first segment, which holds no section, and computes
// the others; a moved section that the last header names holds the names.
std::vector<Change> changesOf(const std::string& elf) {
    const ElfLayout layout = elfLayout(elf);
    std::vector<Change> changes;
    for (const ByteRange& gap : layout.gaps) {
        changes.push_back(
            {"gap at " + std::to_string(gap.begin), (gap.begin + gap.end) / 2, Refusal::uncovered});
    }
    for (std::uint64_t padding = EI_PAD; padding < EI_NIDENT; ++padding) {
        changes.push_back({"e_ident padding", padding, Refusal::uncovered});
    }
    const Refusal paddr[] = {Refusal::signatureRejected, Refusal::uncovered, Refusal::uncovered};
    const Refusal offset[] = {Refusal::headersRejected, Refusal::headersRejected,
                              Refusal::namesUnreadable};
    const auto programHeaders = sampleEntries(layout.programHeaders, layout.programHeaderSize);
    const auto sectionHeaders = sampleEntries(layout.sectionHeaders, layout.sectionHeaderSize);
    for (std::size_t i = 0; i < 3; ++i) {
        changes.push_back({"p_paddr " + std::to_string(i),
                           programHeaders[i] + offsetof(Elf64_Phdr, p_paddr) + 1, paddr[i]});
        changes.push_back({"sh_offset " + std::to_string(i),
                           sectionHeaders[i] + offsetof(Elf64_Shdr, sh_offset) + 1, offset[i]});
    }
    for (std::uint64_t sample = 1; sample < 5; ++sample) {
        changes.push_back({"sample", layout.fileSize * sample / 5, Refusal::uncovered});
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
        expectRefused(elf, change.refusal);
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

// The first subject line of a certificate listing.
std::string firstListedSubject(const std::string& listing) {
    const auto start = listing.find("Subject: ");
    if (start == std::string::npos) return {};
    return listing.substr(start, listing.find('\n', start) - start);
}

// .certificate must be as openssl's export writes it, so that the certificate
// that verification checks is the one that the listing shows first: whatever
// openssl would read from another section, it fails for its form, every time.
TEST_F(Integrity, OnlyExportTextMayPrecedeTheSignerCertificate) {
    const std::string signer = readFile(pki().file("leaf-rsa2048.pem"));
    const std::string other = readFile(pki().file("leaf-rsa4096.pem"));
    const auto der = [this](const std::string& name) {
        const std::string path = dir_.path(name + ".der");
        const RunResult converted =
            run({"/usr/bin/openssl",
                 {"x509", "-in", pki().file(name + ".pem"), "-outform", "DER", "-out", path},
                 {},
                 {}});
        EXPECT_EQ(converted.exitCode, 0) << converted.err;
        return readFile(path);
    };
    const std::string publicKey = run({"/usr/bin/openssl",
                                       {"pkey", "-in", pki().file("leaf-rsa2048.key"), "-pubout"},
                                       {},
                                       {}})
                                      .out;
    ASSERT_THAT(publicKey, HasSubstr("-----BEGIN PUBLIC KEY-----"));
    const std::string undecodable =
        "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
    const std::string exportLines =
        "Bag Attributes: <No Attributes>\n"
        "subject=O = qvsignelf test, CN = Test Signer RSA 2048\n"
        "issuer=O = qvsignelf test, CN = Test Intermediate CA\n";
    const std::string because = kChainFailure + "The signer certificate section holds ";
    const std::string otherData = because + "other data before its first PEM certificate.\n";
    const std::string notDecoded = because + "a certificate that does not decode.\n";
    const std::string hidden = because + "a PEM block inside a longer line.\n";

    struct Case {
        std::string what;
        std::string contents;
        std::string err;  // empty when the file verifies
    };
    for (const Case& c : std::vector<Case>{
             {"the certificate alone", signer, ""},
             {"openssl's lines of a bag without attributes", exportLines + signer, ""},
             {"another certificate after it", signer + other, ""},
             // openssl may read either certificate of these: both must fail alike.
             {"the signer in DER before another in PEM", der("leaf-rsa2048") + other, otherData},
             {"another in DER before the signer in PEM", der("leaf-rsa4096") + signer, otherData},
             {"other text", "Signed by: me\n" + signer, otherData},
             {"a control character", "subject=CN = \x1b[2J\n" + signer, otherData},
             {"a public key", publicKey + signer, otherData},
             {"a public key after it", signer + publicKey,
              because + "a PEM block that is not a certificate.\n"},
             {"an undecodable certificate before it", undecodable + signer, notDecoded},
             {"an undecodable certificate after it", signer + undecodable, notDecoded},
             // openssl reads lines in pieces of 254 bytes: each piece may
             // begin a block.
             {"a long export line", "subject=CN = " + std::string(300, 'x') + "\n" + signer, ""},
             {"a public key behind a long line after it",
              signer + std::string(254, ' ') + publicKey, hidden},
             {"a certificate behind a long export line",
              "subject=CN = " + std::string(241, 'x') + other + signer, hidden}}) {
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
        if (c.err.empty()) {
            EXPECT_EQ(firstListedSubject(qvsignelf({"--print-certs", "-i", elf}).out),
                      "Subject: O=qvsignelf test, CN=Test Signer RSA 2048")
                << "the listing must show the signer first";
        }
    }
}

}  // namespace
}  // namespace qvtest
