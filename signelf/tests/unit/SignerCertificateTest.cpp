/*
 * Checks which CA certificates may stand above a code signer, using hand-built certificates and
 * printout text, without running openssl. One test gives requireCodeSigningChain a verify printout
 * and the untrusted certificates; the other gives requireSigningChain certificates alone, and it
 * finds the way up by issuer name. In both, refusal is a SignerCertificateError and acceptance a
 * plain return.
 */
#include "SignerCertificate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace qvsignelf;

namespace {

using Names = std::optional<std::vector<std::string>>;

// A nullopt extendedKeyUsage stands for an absent extension, which limits nothing; a list that is
// present must include Code Signing.
Certificate ca(const std::string& subject, const std::string& issuer, Names extendedKeyUsage) {
    Certificate certificate;
    certificate.subject = subject;
    certificate.issuer = issuer;
    certificate.basicConstraints = std::vector<std::string>{"CA:TRUE"};
    certificate.extendedKeyUsage = std::move(extendedKeyUsage);
    return certificate;
}

const Names kTlsOnly = std::vector<std::string>{"TLS Web Server Authentication"};
const Names kWithCode = std::vector<std::string>{"TLS Web Server Authentication", "Code Signing"};

// The printout of openssl verify -show_chain for a chain of these lines.
std::string chainPrintout(const std::string& depthLines) {
    // The signer at depth 0 is marked untrusted yet is in none of the lists, so only depth 1 and
    // up is looked up there.
    return "signer.crt: OK\nChain:\ndepth=0: CN=Signer (untrusted)\n" + depthLines;
}

struct ChainCase {
    const char* what;
    std::string depthLines;
    std::vector<Certificate> untrusted;
    bool accepted;
};

// The CA certificates that openssl took from the untrusted list are judged by
// their copies there; a name may stand for several.
TEST(SignerCertificate, ChainIsJudgedByTheCertificatesOpensslUsed) {
    // Both are named CN=Inter, and a chain line gives just the name. With {code, tls} either could
    // be the one used, so one unfit copy is enough to refuse.
    const Certificate tls = ca("CN=Inter", "CN=Root", kTlsOnly);
    const Certificate code = ca("CN=Inter", "CN=Root", kWithCode);
    const Certificate root = ca("CN=Root", "CN=Root", std::nullopt);
    // An unmarked name with no copy in the list passes, as it came from the trust store; a marked
    // name with no copy is refused, since there is nothing to judge it by.
    for (const ChainCase& c : std::vector<ChainCase>{
             {"a CA that allows code signing", "depth=1: CN=Inter (untrusted)\n", {code}, true},
             {"a CA without extended key usage", "depth=1: CN=Root\n", {root}, true},
             {"a TLS-only CA", "depth=1: CN=Inter (untrusted)\n", {code, tls}, false},
             {"a TLS-only CA of the trust store that the file holds too",
              "depth=1: CN=Inter\n",
              {tls},
              false},
             {"a CA of the trust store alone", "depth=1: CN=Inter\n", {}, true},
             {"a CA of the list that the file does not show",
              "depth=1: CN=Inter (untrusted)\n",
              {root},
              false},
             {"a CA whose own name ends like the mark",
              "depth=1: CN=Inter (untrusted) (untrusted)\n",
              {ca("CN=Inter (untrusted)", "CN=Root", kTlsOnly)},
              false},
             {"an unrelated TLS-only CA in the file", "depth=1: CN=Root\n", {root, tls}, true}}) {
        SCOPED_TRACE(c.what);
        if (c.accepted) {
            EXPECT_NO_THROW(requireCodeSigningChain(chainPrintout(c.depthLines), c.untrusted));
        } else {
            EXPECT_THROW(requireCodeSigningChain(chainPrintout(c.depthLines), c.untrusted),
                         SignerCertificateError);
        }
    }
}

// Signing follows the issuer names from the signer through the .pfx file's CA
// certificates: only those on the way count.
TEST(SignerCertificate, SigningChainFollowsTheIssuers) {
    Certificate signer;
    signer.subject = "CN=Signer";
    signer.issuer = "CN=Inter";
    const Certificate root = ca("CN=Root", "CN=Root", std::nullopt);
    const Certificate tlsRoot = ca("CN=Root", "CN=Root", kTlsOnly);
    const Certificate inter = ca("CN=Inter", "CN=Root", kWithCode);
    const Certificate otherTls = ca("CN=Other", "CN=Root", kTlsOnly);

    // The walk goes from CN=Signer to CN=Inter to the self-issued CN=Root, so otherTls is not met.
    // A TLS-only certificate at either CA level is refused.
    EXPECT_NO_THROW(requireSigningChain(signer, {inter, root, otherTls}));
    EXPECT_THROW(requireSigningChain(signer, {inter, tlsRoot}), SignerCertificateError);
    EXPECT_THROW(requireSigningChain(signer, {ca("CN=Inter", "CN=Root", kTlsOnly), root}),
                 SignerCertificateError);
}

}  // namespace
