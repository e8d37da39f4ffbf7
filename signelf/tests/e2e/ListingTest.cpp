// Certificate listing: the text it prints, its failures, and its place before
// signing and verification.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <elf.h>

#include <string>

#include "Elf.h"
#include "ElfLayout.h"
#include "SignElfTest.h"

namespace qvtest {
namespace {

using ::testing::MatchesRegex;

// Expected texts come from the openssl installed on the machine, not from stored copies, so a
// change in how openssl prints a certificate reaches both sides of a comparison.
class Listing : public SignElfTest {
  protected:
    // openssl's own text of the certificates in a PEM file, as the listing shows it.
    static std::string renderedByOpenssl(const std::string& pem) {
        // The word after the -c script becomes $0, so the quoted path stays one argument even with
        // spaces in it. Only the output is returned; the exit code is dropped, so a failure can
        // show up merely as missing text.
        return run({"/bin/sh",
                    {"-c",
                     "openssl crl2pkcs7 -nocrl -certfile \"$0\" | openssl pkcs7 -print_certs "
                     "-text -noout",
                     pem},
                    {},
                    {}})
            .out;
    }
};

TEST_F(Listing, PrintsTheSignerCertificateOnly) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa3072")).exitCode, 0);
    // Taken after signing, so that the last comparison covers the listing alone.
    const std::string before = readFile(elf);

    const RunResult result = qvsignelf({"--print-certs", "-i", elf});

    const std::string expected = renderedByOpenssl(pki().file("leaf-rsa3072.pem"));
    // If openssl printed nothing, the expected text would shrink to the closing line, and a
    // listing without a certificate would pass.
    ASSERT_NE(expected, "");
    // The whole output is compared, so a further certificate, such as one of the CA chain, would
    // fail the test.
    EXPECT_EQ(result.out, expected + "All certificates printed.\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(readFile(elf), before);
}

TEST_F(Listing, UnsignedFileHasNoCertificates) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const RunResult result = qvsignelf({"--print-certs", "-i", elf});
    EXPECT_EQ(result.err, "No certificates found. Bundle not signed.\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
}

TEST_F(Listing, NotAnElfFileShowsObjcopysComplaint) {
    const std::string text = dir_.path("notes.txt");
    writeFile(text, "not an ELF file\n");
    const RunResult result = qvsignelf({"--print-certs", "-i", text});
    // MatchesRegex must match the entire text, so the path is escaped to have its dots taken
    // literally, and nothing may follow the blank line.
    EXPECT_THAT(result.err, MatchesRegex("Unable to get certificates.\nobjcopy: " +
                                         escapeRegex(text) + ": file format not recognized\n\n"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
}

TEST_F(Listing, UnreadableCertificateSectionIsAnError) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
    // The section still exists and can be dumped, but its PEM block has no end line, so the
    // failure comes from the openssl step.
    replaceSection(elf, ".certificate", "-----BEGIN CERTIFICATE-----\nbroken\n");

    const RunResult result = qvsignelf({"--print-certs", "-i", elf});

    // The pipe is escaped because a bare one would split the pattern into alternatives.
    EXPECT_THAT(result.err, MatchesRegex("qvsignelf error: error executing openssl crl2pkcs7 "
                                         "-nocrl -certfile '" +
                                         workFilePattern(tempDir_, "hello_.crt") +
                                         "' \\| openssl pkcs7 -print_certs -text -noout\n.+"));
    EXPECT_EQ(result.exitCode, 255);
}

// Headers that the tool cannot read give no size to hold the dumped section
// to, so nothing is listed from them, though objcopy dumps the section.
TEST_F(Listing, FileWhoseHeadersTheToolCannotReadIsNotListed) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
    std::size_t index = 0;
    // Each header that is not the stack's adds one to the index: after three misses the match is
    // header 3, counted from zero. This relies on the headers being offered in table order and
    // none after the match.
    changeSegment(
        elf,
        [&index](const Elf64_Phdr& segment) {
            const bool stack = segment.p_type == PT_GNU_STACK;
            if (!stack) ++index;
            return stack;
        },
        [](Elf64_Phdr& segment) {
            // Each value fits in 64 bits, but their sum is 2^64 + 0x1000, which would wrap round
            // to a harmless-looking 0x1000.
            segment.p_offset = 0xfffffffffffff000;
            segment.p_filesz = 0x2000;
        });

    const RunResult result = qvsignelf({"--print-certs", "-i", elf});

    EXPECT_EQ(result.err,
              "qvsignelf error: dumping section .certificate: cannot read program "
              "header " +
                  std::to_string(index) + " of '" + elf + "': p_offset + p_filesz passes 2^64\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
}

// A failed listing ends the run: signing never starts.
TEST_F(Listing, FailedListingStopsSigning) {
    const std::string elf = copyOf(Fixtures::get().hello);

    // The file is unsigned, so the listing fails, while the key and pass phrase are given so that
    // signing lacks nothing it needs.
    const RunResult result = qvsignelf(
        {"-s", "--print-certs", "-i", elf, "-f", pfx("leaf-rsa2048"), "-p", pki().passPhrase()});

    EXPECT_EQ(result.err, "No certificates found. Bundle not signed.\n");
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(readFile(elf), readFile(Fixtures::get().hello));
}

TEST_F(Listing, ListingThenSigningThenVerification) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);

    // The options stand in the reverse of the order in which the steps run, so the command line
    // does not set that order.
    const RunResult result = qvsignelf({"-v", "-s", "--print-certs", "-i", elf, "-f",
                                        pfx("leaf-rsa4096"), "-p", pki().passPhrase()});

    // The listing shows the old rsa2048 certificate, which proves that it read the file before the
    // new signing.
    EXPECT_EQ(result.out, renderedByOpenssl(pki().file("leaf-rsa2048.pem")) +
                              "All certificates printed.\nSigning complete.\nVerified OK\n");
    EXPECT_EQ(result.exitCode, 0);
    // Only the rsa4096 certificate is left: signing again replaces the earlier one instead of
    // adding to it.
    EXPECT_EQ(qvsignelf({"--print-certs", "-i", elf}).out,
              renderedByOpenssl(pki().file("leaf-rsa4096.pem")) + "All certificates printed.\n");
}

}  // namespace
}  // namespace qvtest
