// Signing: the sections it writes, round trips through verification for each
// kind of key, re-signing, and failures that must leave the file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Elf.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kSignatureSections[] = {".certificate", ".cachain", ".signature", ".timestamp"};

// The signature sections of a file, in header order.
std::vector<Section> signatureSections(const std::string& elf) {
    std::vector<Section> found;
    for (const auto& entry : sections(elf)) {
        for (const char* name : kSignatureSections) {
            if (entry.name == name) found.push_back(entry);
        }
    }
    return found;
}

std::vector<std::string> namesOf(const std::vector<Section>& list) {
    std::vector<std::string> names;
    for (const auto& entry : list) names.push_back(entry.name);
    return names;
}

struct KeyCase {
    const char* pfx;
    // Length of .signature: the RSA modulus length, or a range for a DER ECDSA signature.
    std::uint64_t minSignature;
    std::uint64_t maxSignature;
    bool timestamp;
};

void PrintTo(const KeyCase& c, std::ostream* os) {
    *os << c.pfx << (c.timestamp ? " with a time-stamp" : "");
}

class SigningRoundTrip : public SignElfTest, public ::testing::WithParamInterface<KeyCase> {};

TEST_P(SigningRoundTrip, SignsVerifiesAndStillRuns) {
    const KeyCase& c = GetParam();
    const std::string elf = copyOf(Fixtures::get().hello);
    std::optional<TsaServer> tsa;
    std::vector<std::string> extra;
    if (c.timestamp) extra = {"-t", tsa.emplace().url()};

    const RunResult signing = sign(elf, pfx(c.pfx), extra);
    ASSERT_EQ(signing.out, "Signing complete.\n");
    EXPECT_EQ(signing.err, "");
    EXPECT_EQ(signing.exitCode, 0);

    const std::vector<Section> added = signatureSections(elf);
    std::vector<std::string> expected{".certificate", ".cachain", ".signature"};
    if (c.timestamp) expected.push_back(".timestamp");
    EXPECT_EQ(namesOf(added), expected);
    for (const auto& entry : added) {
        EXPECT_EQ(entry.type, "PROGBITS") << entry.name;
        EXPECT_EQ(entry.flags, "") << entry.name << " must be neither loaded nor writable";
    }
    EXPECT_GT(section(elf, ".cachain").size, 0U);
    EXPECT_GE(section(elf, ".signature").size, c.minSignature);
    EXPECT_LE(section(elf, ".signature").size, c.maxSignature);

    const std::string signedBytes = readFile(elf);
    const RunResult verification = verify(elf);
    EXPECT_EQ(verification.out, "Verified OK\n");
    EXPECT_EQ(verification.err, "");
    EXPECT_EQ(verification.exitCode, 0);
    EXPECT_EQ(readFile(elf), signedBytes) << "verification must not change the file";

    const RunResult independent = independentlyVerify(elf);
    EXPECT_EQ(independent.exitCode, 0) << independent.out << independent.err;
    EXPECT_THAT(independent.out,
                c.timestamp ? HasSubstr("timestamp: OK") : HasSubstr("timestamp: none"));

    EXPECT_EQ(run({elf, {}, {}, {}}).out, kHelloLine);
}

INSTANTIATE_TEST_SUITE_P(Keys, SigningRoundTrip,
                         ::testing::Values(KeyCase{"leaf-rsa2048", 256, 256, false},
                                           KeyCase{"leaf-rsa3072", 384, 384, false},
                                           KeyCase{"leaf-rsa4096", 512, 512, false},
                                           KeyCase{"leaf-ec256", 64, 72, false},
                                           KeyCase{"leaf-rsa2048", 256, 256, true},
                                           KeyCase{"leaf-rsa4096", 512, 512, true},
                                           KeyCase{"leaf-ec256", 64, 72, true}),
                         [](const auto& instance) {
                             return std::string(instance.param.pfx).substr(5) +
                                    (instance.param.timestamp ? "_timestamped" : "");
                         });

class Signing : public SignElfTest {};

TEST_F(Signing, SharedLibraryStillLoads) {
    const std::string library = copyOf(Fixtures::get().library, "libgreet.so");

    EXPECT_EQ(sign(library, pfx("leaf-rsa2048")).exitCode, 0);

    EXPECT_EQ(verify(library).out, "Verified OK\n");
    const RunResult loaded = run({Fixtures::get().greeter, {library}, {}, {}});
    EXPECT_EQ(loaded.out, kGreetingLine) << loaded.err;
}

TEST_F(Signing, ResigningReplacesEverySection) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::vector<std::string> unsignedNames = sectionNames(elf);
    TsaServer tsa;
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048"), {"-t", tsa.url()}).exitCode, 0);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048"), {"-t", tsa.url()}).exitCode, 0);
    EXPECT_EQ(namesOf(signatureSections(elf)).size(), 4U);

    const RunResult resigned = sign(elf, pfx("leaf-rsa4096"));

    EXPECT_EQ(resigned.out, "Signing complete.\n");
    EXPECT_THAT(namesOf(signatureSections(elf)),
                ElementsAre(".certificate", ".cachain", ".signature"));
    EXPECT_EQ(section(elf, ".signature").size, 512U);
    EXPECT_EQ(sectionNames(elf).size(), unsignedNames.size() + 3);
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
}

// The PEM certificates of a text, each from its BEGIN line through its END line.
std::vector<std::string> pemCertificates(const std::string& text) {
    const std::string begin = "-----BEGIN CERTIFICATE-----\n";
    const std::string end = "-----END CERTIFICATE-----\n";
    std::vector<std::string> found;
    for (auto start = text.find(begin); start != std::string::npos;
         start = text.find(begin, start)) {
        const auto stop = text.find(end, start);
        if (stop == std::string::npos) break;
        found.push_back(text.substr(start, stop + end.size() - start));
        start = stop + end.size();
    }
    return found;
}

std::string contentsOf(const std::string& elf, const std::string& name) {
    const Section found = section(elf, name);
    return readFile(elf).substr(found.offset, found.size);
}

// What signing puts into its sections, checked against the test PKI and
// openssl alone: .certificate holds the signer's certificate and .cachain the
// CAs of the .pfx file, each after the lines of openssl's export, and
// .signature the SHA-512 signature of the signed image (the file with
// .signature set back to zeros), which an RSA key makes the same every time.
TEST_F(Signing, SectionsHoldTheSignerItsCasAndTheSignatureOfTheImage) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).out, "Signing complete.\n");

    EXPECT_EQ(pemCertificates(contentsOf(elf, ".certificate")),
              pemCertificates(readFile(pki().file("leaf-rsa2048.pem"))));
    EXPECT_EQ(pemCertificates(contentsOf(elf, ".cachain")),
              pemCertificates(readFile(pki().file("ca-chain.pem"))));
    const std::string signature = contentsOf(elf, ".signature");
    const std::string zeros = dir_.path("zeros");
    const std::string image = dir_.path("image");
    const std::string expected = dir_.path("expected.sig");
    writeFile(zeros, std::string(signature.size(), '\0'));
    runOrThrow(
        {"/usr/bin/objcopy", {"--update-section", ".signature=" + zeros, elf, image}, {}, {}});
    runOrThrow(
        {"/usr/bin/openssl",
         {"dgst", "-sha512", "-sign", pki().file("leaf-rsa2048.key"), "-out", expected, image},
         {},
         {}});
    EXPECT_EQ(signature, readFile(expected));
}

// The CA certificates of the .pfx file go into .cachain, the root or not; a
// .pfx file without them signs when the trust store holds the signer's issuer,
// which then goes into .cachain, so that the file verifies where only the
// root is trusted.
TEST_F(Signing, ChainSectionHoldsWhatThePfxFileCarries) {
    const std::string direct = copyOf(Fixtures::get().hello, "direct");
    const std::string interOnly = copyOf(Fixtures::get().hello, "interonly");
    ASSERT_EQ(sign(direct, pfx("direct")).exitCode, 0);
    ASSERT_EQ(sign(interOnly, pfx("leaf-interonly")).exitCode, 0);
    EXPECT_EQ(section(direct, ".cachain").size, 0U);
    const Section chain = section(interOnly, ".cachain");
    const std::string carried = readFile(interOnly).substr(chain.offset, chain.size);
    EXPECT_THAT(carried, HasSubstr(readFile(pki().file("inter.pem"))));
    EXPECT_THAT(carried, Not(HasSubstr(readFile(pki().file("root.pem")))));
    EXPECT_EQ(verify(direct).out, "Verified OK\n");
    EXPECT_EQ(verify(interOnly).out, "Verified OK\n");

    // The intermediate trusted here, in the file or in a directory of the
    // store: the chainless .pfx file signs, its .cachain holds the
    // intermediate without the root, and the file verifies where only the
    // root is trusted.
    for (const Environment& interTrusted :
         {Environment{{"SSL_CERT_FILE", pki().file("ca-chain.pem")}},
          Environment{{"SSL_CERT_DIR", pki().file("inter-dir")}}}) {
        SCOPED_TRACE(interTrusted.front().first);
        const std::string nochain = copyOf(Fixtures::get().hello, "nochain");
        const RunResult signing =
            qvsignelf(signingArgs(nochain, pfx("leaf-nochain")), interTrusted);
        EXPECT_EQ(signing.out, "Signing complete.\n") << signing.err;
        const Section completed = section(nochain, ".cachain");
        const std::string embedded = readFile(nochain).substr(completed.offset, completed.size);
        EXPECT_EQ(embedded, readFile(pki().file("inter.pem")));
        EXPECT_EQ(qvsignelf({"-v", "-i", nochain}, interTrusted).out, "Verified OK\n");
        EXPECT_EQ(verify(nochain).out, "Verified OK\n");
    }
}

// A .pfx file that openssl cannot read, with what to do about it on the last
// line; the line that names the command stays first.
TEST_F(Signing, PfxProblemsSayWhatToDo) {
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string passAdvice =
        "The pass phrase is missing or wrong: give the pass phrase of '" + pfx("leaf-rsa2048") +
        "' with -p or in the environment variable PFX_PASSPHRASE.\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string firstLine;
        std::string advice;
    };
    for (const Case& c : std::vector<Case>{
             {"no -f",
              {"-s", "-i", elf, "-p", pki().passPhrase()},
              "qvsignelf error: error executing openssl pkcs12 -clcerts -nokeys -in '' ",
              "Signing needs the .pfx file that holds the signer certificate and its key: give "
              "it with -f.\n"},
             {"no pass phrase",
              {"-s", "-i", elf, "-f", pfx("leaf-rsa2048")},
              "qvsignelf error: error executing openssl pkcs12 -clcerts -nokeys -in '" +
                  pfx("leaf-rsa2048") + "' ",
              passAdvice},
             {"a wrong pass phrase",
              {"-s", "-i", elf, "-f", pfx("leaf-rsa2048"), "-p", "wrong"},
              "qvsignelf error: error executing openssl pkcs12 -clcerts -nokeys -in '" +
                  pfx("leaf-rsa2048") + "' ",
              passAdvice},
             {"a wrong pass phrase of a legacy file",
              {"-s", "-i", elf, "-f", pfx("leaf-legacy"), "-p", "wrong"},
              "qvsignelf error: error executing openssl pkcs12 -clcerts -nokeys -in '" +
                  pfx("leaf-legacy") + "' ",
              "The pass phrase is missing or wrong: give the pass phrase of '" +
                  pfx("leaf-legacy") +
                  "' with -p or in the environment variable PFX_PASSPHRASE.\n"}}) {
        const RunResult result = qvsignelf(c.args);
        EXPECT_THAT(result.err, StartsWith(c.firstLine)) << c.what;
        EXPECT_THAT(result.err, EndsWith("\n" + c.advice)) << c.what;
        EXPECT_EQ(result.exitCode, 255) << c.what;
        EXPECT_EQ(readFile(elf), readFile(Fixtures::get().hello)) << c.what;
    }
}

// The number of certificates that the listing of .certificate shows.
size_t listedCertificates(const std::string& listing) {
    size_t count = 0;
    for (auto at = listing.find("Subject: "); at != std::string::npos;
         at = listing.find("Subject: ", at + 1)) {
        ++count;
    }
    return count;
}

// What a .pfx file holds besides one key with its certificate. A file without
// a MAC signs; one without a key, or with a key but no certificate, is refused
// for what it lacks; of several keys the only code signer's signs, which
// standard error says, and otherwise the refusal names the entries.
TEST_F(Signing, PfxFileYieldsOneSignerWithItsKey) {
    const std::string entries =
        "entry 'first' ('O=qvsignelf test, CN=Test Signer RSA 2048'), "
        "entry 'second' ('O=qvsignelf test, CN=Test Signer EC P-256')";
    const std::string exportBoth =
        " Export both: openssl pkcs12 -export -in signer.pem -inkey signer.key -certfile "
        "chain.pem -out signer.pfx.\n";
    struct Case {
        const char* pfx;
        std::string err;
        // The subject of the one certificate of .certificate; empty when refused.
        std::string signer;
    };
    for (const Case& c : std::vector<Case>{
             {"leaf-nomac", "", "O=qvsignelf test, CN=Test Signer RSA 2048"},
             {"two-keys",
              "qvsignelf: the .pfx file '" + pfx("two-keys") +
                  "' holds 2 private keys; signing with the only code signer among their "
                  "certificates, entry 'code signer' ('O=qvsignelf test, CN=Test Signer EC "
                  "P-256').\n",
              "O=qvsignelf test, CN=Test Signer EC P-256"},
             {"leaf-nokey",
              "qvsignelf error: the .pfx file '" + pfx("leaf-nokey") +
                  "' holds no private key: signing needs the signer's key with its certificate." +
                  exportBoth,
              ""},
             {"key-only",
              "qvsignelf error: the .pfx file '" + pfx("key-only") +
                  "' holds a private key without its certificate: signing needs the signer "
                  "certificate with its key." +
                  exportBoth,
              ""},
             {"two-signers",
              "qvsignelf error: the .pfx file '" + pfx("two-signers") +
                  "' holds 2 private keys, and 2 of their certificates are code signers: " +
                  entries +
                  ". Sign with a .pfx file that holds one key: export its entry with keytool "
                  "-importkeystore -srckeystore store.pfx -srcstoretype PKCS12 -srcalias "
                  "<entry> -destkeystore signer.pfx -deststoretype PKCS12.\n",
              ""}}) {
        SCOPED_TRACE(c.pfx);
        const std::string elf = copyOf(Fixtures::get().hello);
        const RunResult signing = sign(elf, pfx(c.pfx));
        EXPECT_EQ(signing.err, c.err);
        if (c.signer.empty()) {
            EXPECT_EQ(signing.exitCode, 255);
            EXPECT_EQ(readFile(elf), readFile(Fixtures::get().hello));
            continue;
        }
        EXPECT_EQ(signing.out, "Signing complete.\n");
        const std::string listing = qvsignelf({"--print-certs", "-i", elf}).out;
        EXPECT_EQ(listedCertificates(listing), 1U) << listing;
        EXPECT_THAT(listing, HasSubstr("Subject: " + c.signer));
        EXPECT_EQ(verify(elf).out, "Verified OK\n");
        EXPECT_EQ(independentlyVerify(elf).exitCode, 0);
    }
}

// A failed signing writes the original bytes back: the old signature survives.
TEST_F(Signing, WrongPassPhraseLeavesTheFileUnchanged) {
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
    ASSERT_EQ(chmod(elf.c_str(), 0751), 0);
    const std::string before = readFile(elf);
    const std::string wrong = "wrong pass phrase 9f2c";

    const RunResult result =
        qvsignelf({"-s", "-v", "-i", elf, "-f", pfx("leaf-rsa2048"), "-p", wrong});

    EXPECT_THAT(
        result.err,
        MatchesRegex("qvsignelf error: error executing openssl pkcs12 -clcerts -nokeys -in '" +
                     escapeRegex(pfx("leaf-rsa2048")) + "' -password env:PFX_PASSPHRASE -out '" +
                     workFilePattern(tempDir_, "hello_.crt") + "'\n.+"));
    EXPECT_THAT(result.err, Not(HasSubstr(wrong)));
    EXPECT_EQ(result.out, "") << "verification must not run after a failed signing";
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(readFile(elf), before);
    EXPECT_EQ(fileMode(elf), 0751U);
}

TEST_F(Signing, NotAnElfFileIsRefusedAndLeftAlone) {
    const std::string text = dir_.path("notes.txt");
    writeFile(text, "not an ELF file\n");

    const RunResult result = sign(text, pfx("leaf-rsa2048"));

    EXPECT_EQ(result.err,
              "qvsignelf error: signing cannot read the ELF header: the file does not begin with "
              "one\n");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(readFile(text), "not an ELF file\n");
}

TEST_F(Signing, VerificationRunsAfterSigningWhateverTheOptionOrder) {
    const std::string elf = copyOf(Fixtures::get().hello);

    const RunResult result = qvsignelf(
        {"--verify", "-i", elf, "--sign", "-f", pfx("leaf-ec256"), "-p", pki().passPhrase()});

    EXPECT_EQ(result.out, "Signing complete.\nVerified OK\n");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.exitCode, 0);
}

TEST_F(Signing, NamesWithSpacesAndQuotesReachTheToolsWhole) {
    const std::string odd = dir_.makeDir("temp dir 'with' $quotes; and `more`");
    const std::string elf = copyOf(Fixtures::get().hello, "my 'prog' & co");

    const RunResult result = qvsignelf(
        {"-s", "-v", "-i", elf, "-f", pfx("leaf-rsa2048"), "-p", pki().passPhrase(), "-d", odd});

    EXPECT_EQ(result.out, "Signing complete.\nVerified OK\n");
    EXPECT_EQ(result.err, "");
    EXPECT_THAT(listDirectory(odd), IsEmpty());
}

// Work files are named after the input: the longest names still leave room
// for their suffixes.
TEST_F(Signing, TheLongestNamesSignVerifyAndList) {
    std::string twoByteCharacters;
    while (twoByteCharacters.size() < 254) twoByteCharacters += "\xc3\xa9";
    for (const std::string& name : {std::string(255, 'n'), twoByteCharacters + "x"}) {
        const std::string elf = copyOf(Fixtures::get().hello, name);
        ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).out, "Signing complete.\n") << name.size();
        EXPECT_EQ(verify(elf).out, "Verified OK\n") << name.size();
        EXPECT_THAT(qvsignelf({"--print-certs", "-i", elf}).out,
                    ::testing::EndsWith("All certificates printed.\n"));
    }
}

// A work file whose size cannot be told (here the signer's certificate, made
// a directory right after its export) ends the run at once with its own line
// and status 255, before the file changes.
TEST_F(Signing, WorkFileOfUnknownSizeEndsTheRunWithItsOwnLine) {
    const std::string elf = copyOf(Fixtures::get().hello, "hello");
    const std::string before = readFile(elf);
    const Environment env = fault("^openssl pkcs12 -clcerts",
                                  "/bin/sh -c \"$2\"; out=${2##*-out \\'}; out=${out%\\'}; "
                                  "rm -f \"$out\"; mkdir \"$out\"; exit 0");

    const RunResult result = run(invocation(resigningArgs(elf), env));

    EXPECT_THAT(injectedSteps(), ElementsAre(StartsWith("openssl pkcs12 -clcerts")));
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, MatchesRegex("qvsign error - Unable to determine file size for "
                                         ".*/qvsignelf-[A-Za-z0-9]+/[^/]+\\.crt\n"));
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(readFile(elf), before);
}

}  // namespace
}  // namespace qvtest
