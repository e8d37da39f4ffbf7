// Reading openssl's printouts of certificates, chains and .pfx files: the
// printouts are those of the real openssl, on the test PKI.
#include "SignerFacts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Process.h"
#include "TempDir.h"
#include "TestPki.h"

using namespace qvsignelf;

namespace {

using qvtest::TestPki;

std::string openssl(std::vector<std::string> args, bool errors = false) {
    const qvtest::RunResult result = qvtest::run({"/usr/bin/openssl", std::move(args), {}, {}});
    return errors ? result.err : result.out;
}

// The printout of one file holding the intermediate and a leaf; a time-stamping
// certificate, whose extended key usage is critical; and a file with no certificate.
TEST(SignerFacts, CertificatePrintoutGivesEveryCertificateOfTheFile) {
    const TestPki& pki = TestPki::get();
    const qvtest::TempDir dir("facts");
    const std::string file = dir.path("chain.pem");
    qvtest::writeFile(file, qvtest::readFile(pki.file("leaf-rsa2048.pem")) +
                                qvtest::readFile(pki.file("ca-chain.pem")));
    const auto chain =
        readCertificatePrintout(openssl({"storeutl", "-noout", "-text", "-certs", file}));
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 3U);
    const Certificate& leaf = (*chain)[0];
    EXPECT_EQ(leaf.subject, "O=qvsignelf test, CN=Test Signer RSA 2048");
    EXPECT_EQ(leaf.issuer, "O=qvsignelf test, CN=Test Intermediate CA");
    EXPECT_EQ(leaf.keyType, "rsaEncryption");
    EXPECT_EQ(leaf.basicConstraints, std::vector<std::string>{"CA:FALSE"});
    EXPECT_EQ(leaf.keyUsage, std::vector<std::string>{"Digital Signature"});
    EXPECT_EQ(leaf.extendedKeyUsage, std::vector<std::string>{"Code Signing"});
    // Issued by the test PKI for 30 days.
    EXPECT_EQ(leaf.notAfter - leaf.notBefore, 30 * 24 * 3600);
    EXPECT_EQ((*chain)[1].keyType, "id-ecPublicKey");
    EXPECT_EQ((*chain)[1].basicConstraints, std::vector<std::string>{"CA:TRUE"});
    EXPECT_FALSE((*chain)[1].extendedKeyUsage);
    EXPECT_EQ((*chain)[2].subject, (*chain)[2].issuer);
    // The key identifiers chain the certificates as openssl matches them.
    EXPECT_FALSE(leaf.authorityKeyId.empty());
    EXPECT_EQ(leaf.authorityKeyId, (*chain)[1].subjectKeyId);
    EXPECT_EQ((*chain)[1].authorityKeyId, (*chain)[2].subjectKeyId);
    EXPECT_NE((*chain)[1].subjectKeyId, (*chain)[2].subjectKeyId);

    const auto tsa = readCertificatePrintout(
        openssl({"storeutl", "-noout", "-text", "-certs", pki.file("tsa.pem")}));
    ASSERT_TRUE(tsa);
    EXPECT_EQ(tsa->at(0).extendedKeyUsage, std::vector<std::string>{"Time Stamping"});

    const auto none = readCertificatePrintout("Total found: 0\n");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(readCertificatePrintout("Certificate:\n        Subject: CN=Half\n"));
}

// An authority key identifier that names the issuer and serial alone gives
// no key ID: only a key ID is matched against a CA's.
TEST(SignerFacts, AuthorityNamedByIssuerAndSerialHasNoKeyId) {
    const qvtest::TempDir dir("facts");
    const std::string certificate = dir.path("issuer-serial.pem");
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
             "-keyout", dir.path("key.pem"), "-out", certificate, "-subj", "/CN=Only", "-days", "1",
             "-addext", "authorityKeyIdentifier=issuer:always", "-addext",
             "subjectKeyIdentifier=none"});
    const auto read =
        readCertificatePrintout(openssl({"storeutl", "-noout", "-text", "-certs", certificate}));
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 1U);
    EXPECT_EQ(read->front().authorityKeyId, "");
}

TEST(SignerFacts, VerifiedChainNamesTheCasAndWhereOpensslTookThem) {
    const auto chain = readVerifiedChain(
        "x.crt: OK\nChain:\ndepth=0: CN=Signer (untrusted)\ndepth=1: CN=Inter (untrusted) "
        "(untrusted)\ndepth=2: CN=Root\n",
        "x.crt");
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 2U);
    EXPECT_EQ((*chain)[0].name, "CN=Inter (untrusted)");
    EXPECT_TRUE((*chain)[0].fromUntrusted);
    EXPECT_EQ((*chain)[1].name, "CN=Root");
    EXPECT_FALSE((*chain)[1].fromUntrusted);

    EXPECT_FALSE(readVerifiedChain("y.crt: OK\nChain:\n", "x.crt"));
    EXPECT_FALSE(readVerifiedChain("", "x.crt"));
    EXPECT_THROW(readVerifiedChain("x.crt: OK\n", "x.crt"), SignerCertificateError);
    EXPECT_THROW(readVerifiedChain("x.crt: OK\nChain:\nCN=Forged\n", "x.crt"),
                 SignerCertificateError);
}

// openssl's own words for a chain that ends outside the trust store, a file
// that needs the legacy provider and a wrong pass phrase.
TEST(SignerFacts, OpensslErrorsAreToldApart) {
    const TestPki& pki = TestPki::get();
    const std::string noIssuer =
        openssl({"verify", "-CAfile", pki.roots(), pki.file("leaf-rsa2048.pem")}, true);
    const std::string untrustedRoot =
        openssl({"verify", "-CAfile", pki.roots(), "-untrusted", pki.file("other-root.pem"),
                 pki.file("untrusted.pem")},
                true);
    const std::string expired = openssl({"verify", "-CAfile", pki.roots(), "-untrusted",
                                         pki.file("inter.pem"), pki.file("leaf-expired.pem")},
                                        true);
    EXPECT_TRUE(chainEndsOutsideTrustStore(noIssuer)) << noIssuer;
    EXPECT_TRUE(chainEndsOutsideTrustStore(untrustedRoot)) << untrustedRoot;
    EXPECT_FALSE(chainEndsOutsideTrustStore(expired)) << expired;

    const std::string pass = "pass:" + pki.passPhrase();
    const std::string legacy =
        openssl({"pkcs12", "-nokeys", "-in", pki.file("leaf-legacy.pfx"), "-passin", pass}, true);
    const std::string wrongPass = openssl(
        {"pkcs12", "-nokeys", "-in", pki.file("leaf-legacy.pfx"), "-passin", "pass:wrong"}, true);
    EXPECT_TRUE(needsLegacyProvider(legacy)) << legacy;
    EXPECT_FALSE(isWrongPassPhrase(legacy)) << legacy;
    EXPECT_TRUE(isWrongPassPhrase(wrongPass)) << wrongPass;
    EXPECT_FALSE(needsLegacyProvider(wrongPass)) << wrongPass;
}

// The entries of a .pfx file with two keys, as openssl pkcs12 exports their
// certificates: the attributes may come in either order.
TEST(SignerFacts, PfxEntriesPairEachCertificateWithItsKey) {
    const TestPki& pki = TestPki::get();
    const std::string exported =
        openssl({"pkcs12", "-clcerts", "-nokeys", "-in", pki.file("two-keys.pfx"), "-password",
                 "pass:" + pki.passPhrase()});
    const std::vector<PfxEntry> entries = readPfxEntries(exported);
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].friendlyName, "tls server");
    EXPECT_EQ(entries[1].friendlyName, "code signer");
    EXPECT_NE(entries[0].localKeyId, "");
    EXPECT_NE(entries[0].localKeyId, entries[1].localKeyId);
    EXPECT_EQ(entries[1].localKeyId.back() != ' ', true);
    EXPECT_EQ(readPfxEntries(
                  openssl({"pkcs12", "-cacerts", "-nokeys", "-in", pki.file("leaf-rsa2048.pfx"),
                           "-password", "pass:" + pki.passPhrase()}))
                  .front()
                  .localKeyId,
              "");
}

// Only openssl's own warning about a missing MAC goes; any other text stays.
TEST(SignerFacts, OnlyTheMacWarningIsDropped) {
    EXPECT_EQ(withoutMacWarning("Warning: MAC is absent!\n"), "");
    EXPECT_EQ(withoutMacWarning("Mac verify error\nWarning: MAC is absent!\n"),
              "Mac verify error\n");
    EXPECT_EQ(withoutMacWarning("xWarning: MAC is absent!\n"), "xWarning: MAC is absent!\n");
    EXPECT_EQ(withoutMacWarning("Error outputting keys\n"), "Error outputting keys\n");
}

// The revocation date of a serial in the real CRL of the test PKI, and none
// for a serial that it does not list.
TEST(SignerFacts, RevocationDateOfTheListedSerial) {
    const TestPki& pki = TestPki::get();
    const std::string crl = openssl({"crl", "-noout", "-text", "-in", pki.file("inter.crl")});
    const std::string serial =
        openssl({"x509", "-noout", "-serial", "-in", pki.file("leaf-revoked.pem")});
    const auto date = revocationDate(crl, serial);
    ASSERT_TRUE(date);
    EXPECT_LE(*date, std::time(nullptr));
    EXPECT_GT(*date, std::time(nullptr) - 3600 * 24);
    EXPECT_FALSE(revocationDate(
        crl, openssl({"x509", "-noout", "-serial", "-in", pki.file("leaf-rsa2048.pem")})));
    EXPECT_FALSE(revocationDate(crl, "03"));
    EXPECT_EQ(revokedDepth("error 23 at 1 depth lookup: certificate revoked\n"), 1U);
    EXPECT_FALSE(revokedDepth("error 12 at 0 depth lookup: CRL has expired\n"));
}

// openssl verify's error lines are read whole: an error's number at the start
// of a line, then its depth; the line before names the certificate where the
// chain stopped.
TEST(SignerFacts, VerifyErrorsAreReadFromWholeLines) {
    struct Case {
        const char* text;
        bool outsideTrustStore;
        bool revoked;
        // The stop's depth and name, and whether it is self-signed; none for no stop.
        std::optional<ChainStop> stop;
    };
    const Case cases[] = {
        {"CN=Inter\nerror 20 at 1 depth lookup: unable to get local issuer certificate\n", true,
         false, ChainStop{1, "CN=Inter", false}},
        {"CN = signer\nerror 2 at 0 depth lookup: unable to get issuer certificate", true, false,
         ChainStop{0, "CN = signer", false}},
        {"error 18 at 0 depth lookup:", true, false, ChainStop{0, "", true}},
        {"CN=A\nerror 23 at 0 depth lookup: certificate revoked\r\nCN=Root\nerror 19 at 2 depth "
         "lookup: x\n",
         true, true, ChainStop{2, "CN=Root", true}},
        {"error 200 at 0 depth lookup: x\n", false, false, std::nullopt},
        {"error 023 at 0 depth lookup: x\n", false, false, std::nullopt},
        {"verify error 20 at 1 depth lookup: x\n", false, false, std::nullopt},
        {"error 20 at depth lookup: x\nerror 23 at 1 depth lookup\n", false, false, std::nullopt},
        {"error 2x at 0 depth lookup: x\n", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chainEndsOutsideTrustStore(c.text), c.outsideTrustStore) << c.text;
        EXPECT_EQ(revokedDepth(c.text).has_value(), c.revoked) << c.text;
        const std::optional<ChainStop> stop = readChainStop(c.text);
        ASSERT_EQ(stop.has_value(), c.stop.has_value()) << c.text;
        if (!stop) continue;
        EXPECT_EQ(stop->depth, c.stop->depth) << c.text;
        EXPECT_EQ(stop->name, c.stop->name) << c.text;
        EXPECT_EQ(stop->selfSigned, c.stop->selfSigned) << c.text;
    }
}

}  // namespace
