// Time-stamping during signing, against the local RFC 3161 server: the order of
// the exchange's commands, its four attempts with their pauses and their time
// limit, refusals, and granted replies that do not belong to the file or to a
// trusted authority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <sstream>

#include "Elf.h"
#include "SignElfTest.h"
#include "System.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

// The commands of the verbose echo that belong to time-stamping, one letter each
// in order: Q query, C curl, R reply printout, V reply verification, P
// placeholder, A add .timestamp, U update .timestamp, and S for the signing
// that follows.
std::string exchangeSequence(const std::string& echo) {
    static const std::pair<const char*, char> kCommands[] = {
        {"openssl ts -query ", 'Q'},
        {"openssl ts -reply ", 'R'},
        {"openssl ts -verify ", 'V'},
        {"touch ", 'P'},
        {"objcopy --add-section .timestamp=", 'A'},
        {"objcopy --update-section .timestamp=", 'U'},
        {"openssl dgst -sha512 -sign ", 'S'},
    };
    std::istringstream lines(echo);
    std::string sequence;
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("cat ", 0) == 0 && line.find(" | curl ") != std::string::npos) {
            sequence += 'C';
        }
        for (const auto& [prefix, letter] : kCommands) {
            if (line.rfind(prefix, 0) == 0) sequence += letter;
        }
    }
    return sequence;
}

class Timestamp : public SignElfTest {
  protected:
    RunResult signVerbosely(const std::string& elf, const std::string& url) const {
        return sign(elf, pfx("leaf-rsa2048"), {"-b", "-t", url});
    }
};

TEST_F(Timestamp, GrantingServerIsAskedTwice) {
    const std::string elf = copyOf(Fixtures::get().hello);
    TsaServer tsa;

    const RunResult result = signVerbosely(elf, tsa.url());

    EXPECT_EQ(exchangeSequence(result.out), "QCRVPAQCRVUS");
    EXPECT_EQ(tsa.requests(), 2);
    EXPECT_THAT(result.out, HasSubstr("Status: Granted"));
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_THAT(independentlyVerify(elf).out, HasSubstr("timestamp: OK"));
}

TEST_F(Timestamp, GrantOnTheThirdAttemptEndsTheFirstExchange) {
    useBriefTimestampPauses();
    const std::string elf = copyOf(Fixtures::get().hello);
    TsaServer tsa({3, "reject", 0});

    const RunResult result = signVerbosely(elf, tsa.url());

    EXPECT_EQ(exchangeSequence(result.out), "QCRQCRQCRVPAQCRVUS");
    EXPECT_EQ(tsa.requests(), 4);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
    EXPECT_THAT(independentlyVerify(elf).out, HasSubstr("timestamp: OK"));
}

TEST_F(Timestamp, ServerAddressReachesCurlAsOneArgument) {
    const std::string elf = copyOf(Fixtures::get().hello);
    TsaServer tsa;

    const RunResult result = sign(elf, pfx("leaf-rsa2048"), {"-t", tsa.url() + "?a=1&b=$HOME;x"});

    EXPECT_EQ(result.out, "Signing complete.\n");
    EXPECT_EQ(tsa.requests(), 2);
    EXPECT_EQ(section(elf, ".timestamp").type, "PROGBITS");
}

// An attempt without a reply has failed after 30 seconds, by curl's measure as
// by the server's: its next query comes after that and the (brief) pause. The
// run is interrupted then, rather than wait out three more attempts.
TEST_F(Timestamp, AttemptWithoutAReplyEndsAfterThirtySeconds) {
    useBriefTimestampPauses();
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    TsaServer hanging({0, "hang", 0, 0});
    Process signing(invocation(resigningArgs(elf, {"-t", hanging.url()})));
    ASSERT_TRUE(hanging.waitForRequests(1, 60)) << "the tool never asked the server";
    const auto firstQuery = std::chrono::steady_clock::now();
    ASSERT_TRUE(hanging.waitForRequests(2, 60)) << "the first attempt did not end";
    const double attempt = secondsSince(firstQuery);
    ASSERT_EQ(kill(signing.pid(), SIGINT), 0);

    const RunResult result = signing.wait();

    EXPECT_GE(attempt, 29.0);
    EXPECT_LT(attempt, 36.0);
    EXPECT_THAT(
        result.err,
        MatchesRegex("qvsignelf: time-stamp attempt 1 of 4 failed: curl: \\(28\\) Operation "
                     "timed out after 30[0-9]{3} milliseconds .*"));
    EXPECT_THAT(result.err, HasSubstr("\nqvsignelf error: interrupted: Interrupt\n"));
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_EQ(readFile(elf), before);
    expectTempDirClean();
}

class TimestampRefused : public Timestamp, public ::testing::WithParamInterface<const char*> {};

// Four attempts, then the failure; the file keeps its earlier signature.
TEST_P(TimestampRefused, SigningFailsAfterFourAttempts) {
    useBriefTimestampPauses();
    const std::string elf = copyOf(Fixtures::get().hello);
    ASSERT_EQ(sign(elf, pfx("leaf-rsa2048")).exitCode, 0);
    const std::string before = readFile(elf);
    TsaServer tsa({0, GetParam(), 0});

    const RunResult verbose = signVerbosely(elf, tsa.url());
    EXPECT_EQ(exchangeSequence(verbose.out), "QCRQCRQCRQCR");
    EXPECT_THAT(verbose.err, HasSubstr("qvsignelf error:  timestamping error.\n"));
    EXPECT_THAT(verbose.out, Not(HasSubstr("Signing complete.")));
    EXPECT_EQ(verbose.exitCode, 255);
    EXPECT_EQ(tsa.requests(), 4);

    const RunResult quiet = sign(elf, pfx("leaf-rsa2048"), {"-t", tsa.url()});
    EXPECT_THAT(quiet.err, HasSubstr("qvsignelf error:  timestamping error.\n"));
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.exitCode, 255);
    EXPECT_EQ(readFile(elf), before);
}

INSTANTIATE_TEST_SUITE_P(Refusals, TimestampRefused, ::testing::Values("reject", "http"),
                         [](const auto& instance) { return std::string(instance.param); });

struct ServerMode {
    const char* name;
    TsaBehaviour behaviour;
    // Why each attempt failed; empty when the signing succeeds.
    std::string failure;
    // Whether another attempt is made after a failure: a failure that another
    // attempt cannot mend ends the exchange at once.
    bool retried = true;
    // The user information put before the server's host; empty for none.
    std::string userInfo = "";
    // The address given in place of the server's; empty for the server's.
    std::string address = "";
    // Settings of the signing's environment.
    Environment env = {};
};

void PrintTo(const ServerMode& c, std::ostream* os) { *os << c.name; }

TsaBehaviour grantingAs(const char* grantAs) {
    TsaBehaviour behaviour;
    behaviour.grantAs = grantAs;
    return behaviour;
}

// A reply that names no authority, as many public servers' do.
TsaBehaviour unnamedGrantingAs(const char* grantAs) {
    TsaBehaviour behaviour = grantingAs(grantAs);
    behaviour.tsaName = false;
    return behaviour;
}

TsaBehaviour downFor(int connections) {
    TsaBehaviour behaviour;
    behaviour.downFor = connections;
    return behaviour;
}

TsaBehaviour refusingWith(int status) {
    TsaBehaviour behaviour;
    behaviour.grantFrom = 0;
    behaviour.refuse = "http";
    behaviour.httpStatus = status;
    return behaviour;
}

TsaBehaviour overTls() {
    TsaBehaviour behaviour;
    behaviour.tls = true;
    return behaviour;
}

TsaBehaviour wantingUser(const char* user) {
    TsaBehaviour behaviour;
    behaviour.user = user;
    return behaviour;
}

// The address of the server as messages show it: the password masked.
std::string shownAddress(const TsaServer& tsa, const ServerMode& c) {
    if (!c.address.empty()) return c.address;
    if (c.userInfo.empty()) return tsa.url();
    return tsa.urlWith(c.userInfo.substr(0, c.userInfo.find(':')) + ":***");
}

class TimestampServerMode : public Timestamp, public ::testing::WithParamInterface<ServerMode> {};

// A granted reply counts only when it is made for the file by a trusted
// time-stamping authority; a server that is down at first is tried again after
// a pause of 1 s and then 2 s. What another attempt cannot mend ends the
// exchange after one attempt. A failed signing leaves the file as it was, and
// its last line names the server and why the last attempt failed.
TEST_P(TimestampServerMode, ReplyMustBelongToTheFileAndATrustedAuthority) {
    const ServerMode& c = GetParam();
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    TsaServer tsa(c.behaviour);
    const std::string url = !c.address.empty()   ? c.address
                            : c.userInfo.empty() ? tsa.url()
                                                 : tsa.urlWith(c.userInfo);

    const auto start = std::chrono::steady_clock::now();
    const RunResult result = qvsignelf(resigningArgs(elf, {"-t", url}), c.env);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    if (c.failure.empty()) {
        EXPECT_EQ(result.out, "Signing complete.\n") << result.err;
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_THAT(result.err, HasSubstr("qvsignelf: time-stamp attempt 2 of 4 failed: curl: "));
        EXPECT_THAT(result.err, Not(HasSubstr("attempt 3 of 4")));
        EXPECT_GE(elapsed, std::chrono::seconds(3)) << "the attempts came without pauses";
        EXPECT_EQ(verify(elf).out, "Verified OK\n");
        EXPECT_THAT(independentlyVerify(elf).out, HasSubstr("timestamp: OK"));
        return;
    }
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, HasSubstr("qvsignelf error:  timestamping error.\n"));
    EXPECT_EQ(readFile(elf), before);
    if (!c.retried) {
        EXPECT_THAT(result.err, Not(HasSubstr("time-stamp attempt")));
        EXPECT_THAT(result.err,
                    ::testing::EndsWith(
                        "\nqvsignelf: no time-stamp from the server '" + shownAddress(tsa, c) +
                        "', and another attempt would fail alike: " + c.failure + "\n"));
        EXPECT_LE(tsa.requests(), 1);
        // Four attempts would wait 7 s in their pauses alone.
        EXPECT_LT(elapsed, std::chrono::seconds(7)) << "the failure was retried";
        return;
    }
    EXPECT_THAT(result.err, HasSubstr("qvsignelf: time-stamp attempt 1 of 4 failed: " + c.failure +
                                      "\nqvsignelf: time-stamp attempt 2 of 4"));
    EXPECT_THAT(result.err,
                ::testing::EndsWith("\nqvsignelf: no time-stamp from the server '" + tsa.url() +
                                    "' in 4 attempts; the last failed: " + c.failure + "\n"));
    EXPECT_EQ(tsa.requests(), 4);
    EXPECT_GE(elapsed, std::chrono::seconds(7)) << "the attempts came without pauses";
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TimestampServerMode,
    ::testing::Values(
        ServerMode{"ReplyForOtherData", grantingAs("other-data"), "the reply is for other data"},
        ServerMode{"UntrustedAuthority", grantingAs("untrusted"),
                   "the time-stamp authority 'O=qvsignelf test, CN=Untrusted Time-Stamping "
                   "Authority' is not trusted here: trust its root 'O=qvsignelf test, "
                   "CN=Untrusted Root CA' (SSL_CERT_FILE, SSL_CERT_DIR)",
                   false},
        ServerMode{"CertificateWithoutTimeStamping", grantingAs("not-for-time-stamping"),
                   "the time-stamp authority 'O=qvsignelf test, CN=Test Signer EC P-256' is not "
                   "meant for time-stamping: its certificate lacks the extended key usage "
                   "timeStamping",
                   false},
        ServerMode{"ReplyWithoutItsIntermediate", unnamedGrantingAs("without-intermediate"),
                   "the time-stamp authority 'O=qvsignelf test, CN=Test Time-Stamping Authority "
                   "under an Intermediate' is not trusted here: its issuer 'O=qvsignelf test, "
                   "CN=Test Time-Stamping Intermediate CA' is neither in its reply nor in the "
                   "trust store here (SSL_CERT_FILE, SSL_CERT_DIR): trust it if it is a root, or "
                   "add it if it is an intermediate",
                   false},
        ServerMode{"ReplyWithItsOwnCertificateAloneUnderAnUntrustedRoot",
                   unnamedGrantingAs("alone-under-untrusted-root"),
                   "the time-stamp authority 'O=qvsignelf test, CN=Untrusted Time-Stamping "
                   "Authority' is not trusted here: its issuer 'O=qvsignelf test, CN=Untrusted "
                   "Root CA' is neither in its reply nor in the trust store here (SSL_CERT_FILE, "
                   "SSL_CERT_DIR): trust it if it is a root, or add it if it is an intermediate",
                   false},
        ServerMode{"AuthorityUnderAnUntrustedRoot", unnamedGrantingAs("under-untrusted-root"),
                   "the time-stamp authority 'O=qvsignelf test, CN=Untrusted Time-Stamping "
                   "Authority under an Intermediate' is not trusted here: trust its root "
                   "'O=qvsignelf test, CN=Untrusted Root CA' (SSL_CERT_FILE, SSL_CERT_DIR)",
                   false},
        ServerMode{"NotFound", refusingWith(404),
                   "curl: (22) The requested URL returned error: 404", false},
        ServerMode{"TooManyRequests", refusingWith(429),
                   "curl: (22) The requested URL returned error: 429"},
        ServerMode{"WrongPassword", wantingUser("builder:s3cret"),
                   "curl: (22) The requested URL returned error: 401", false, "builder:wrong"},
        ServerMode{"HttpsWithAPrivateCa", overTls(),
                   "curl: (60) SSL certificate problem: unable to get local issuer certificate "
                   "(curl does not trust the server's certificate: give it the CA certificates of "
                   "that server in a file named by the environment variable CURL_CA_BUNDLE)",
                   false},
        // As on a machine without the package ca-certificates.
        ServerMode{"HttpsWithoutACaBundle",
                   overTls(),
                   "curl: (77) error setting certificate file: /nonexistent/ca-certificates.crt "
                   "(curl has no CA bundle to check the server's certificate with: install the "
                   "package ca-certificates, or name a file of CA certificates in the "
                   "environment variable CURL_CA_BUNDLE)",
                   false,
                   "",
                   "",
                   {{"CURL_CA_BUNDLE", "/nonexistent/ca-certificates.crt"}}},
        ServerMode{"UnsupportedProtocol",
                   {},
                   "curl: (1) Protocol \"bogus\" not supported or disabled in libcurl",
                   false,
                   "",
                   "bogus://127.0.0.1:1/tsa"},
        ServerMode{"MalformedAddress",
                   {},
                   "curl: (3) URL using bad/illegal format or missing URL",
                   false,
                   "",
                   "http://127.0.0.1:99999/tsa"},
        ServerMode{"DownForTheFirstTwoAttempts", downFor(2), ""}),
    [](const auto& instance) { return std::string(instance.param.name); });

TsaBehaviour redirecting(int status) {
    TsaBehaviour behaviour;
    behaviour.redirect = status;
    return behaviour;
}

struct ServerShape {
    const char* name;
    TsaBehaviour behaviour;
    // Settings of the signing's environment, made when the case runs: the PKI
    // that they name is made for the test run, after the cases are listed.
    Environment (*env)();
    // The user information put before the server's host; empty for none.
    std::string userInfo;
    // What the verbose echo holds (its commands and their texts): the address
    // curl ended at, say.
    std::string echoed;
};

void PrintTo(const ServerShape& c, std::ostream* os) { *os << c.name; }

Environment noSettings() { return {}; }

class TimestampServerShape : public Timestamp, public ::testing::WithParamInterface<ServerShape> {};

// Servers as public ones are: behind a redirect, over https, asking for
// credentials, or with replies that leave out the authority's intermediate,
// which the trust store here then holds. Each stamps the file at the first
// attempt of each exchange; no command line and no message holds a password.
TEST_P(TimestampServerShape, StampsAtTheFirstAttempt) {
    const ServerShape& c = GetParam();
    const std::string elf = copyOf(Fixtures::get().hello);
    TsaServer tsa(c.behaviour);
    const std::string url = c.userInfo.empty() ? tsa.url() : tsa.urlWith(c.userInfo);
    Environment env = c.env();

    const RunResult result =
        qvsignelf(signingArgs(elf, pfx("leaf-rsa2048"), {"-b", "-t", url}), env);

    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("Signing complete.\n"));
    EXPECT_THAT(result.err, Not(HasSubstr("time-stamp attempt")));
    EXPECT_EQ(tsa.requests(), 2);
    EXPECT_THAT(result.out + result.err, HasSubstr(c.echoed));
    EXPECT_THAT(result.out + result.err, Not(HasSubstr("s3cr3t")));
    EXPECT_EQ(verify(elf).out, "Verified OK\n");
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, TimestampServerShape,
    ::testing::Values(
        ServerShape{"MovedPermanently", redirecting(301), noSettings, "", "/moved\n"},
        ServerShape{"Found", redirecting(302), noSettings, "", "/moved\n"},
        ServerShape{"TemporaryRedirect", redirecting(307), noSettings, "", "/moved\n"},
        ServerShape{"PermanentRedirect", redirecting(308), noSettings, "", "/moved\n"},
        ServerShape{"IntermediateFromTheStore", grantingAs("without-intermediate"),
                    [] {
                        return Environment{{"SSL_CERT_DIR", TestPki::get().file("tsa-inter-dir")}};
                    },
                    "", "Verification: OK"},
        ServerShape{"HttpsWithCurlCaBundle", overTls(),
                    [] {
                        return Environment{{"CURL_CA_BUNDLE", TestPki::get().roots()}};
                    },
                    "", "time-stamp server address: https://127.0.0.1:"},
        ServerShape{"CredentialsInTheAddress", wantingUser("builder:s3cr3t pass\"word"), noSettings,
                    "builder:s3cr3t%20pass%22word", "-K - "}),
    [](const auto& instance) { return std::string(instance.param.name); });

// A -d directory that fills up during the exchange: the failure names the full
// directory, at once.
TEST_F(Timestamp, FullWorkDirectoryIsNamedAndNotRetried) {
    const std::string disk = dir_.makeDir("disk");
    const Tmpfs tmpfs(disk, "2m");
    if (!tmpfs.failure().empty()) GTEST_SKIP() << "no tmpfs: " << tmpfs.failure();
    const std::string elf = copyOf(Fixtures::get().hello);
    TsaServer tsa;
    Invocation signing =
        invocation(signingArgs(elf, pfx("leaf-rsa2048"), {"-t", tsa.url()}),
                   fault(" \\| curl ", "cat /dev/zero > '" + disk + "/filler' 2>/dev/null"));
    signing.args.insert(signing.args.end(), {"-d", disk});

    const RunResult result = run(signing);

    EXPECT_EQ(result.exitCode, 255);
    EXPECT_THAT(result.err, Not(HasSubstr("time-stamp attempt")));
    EXPECT_THAT(
        result.err,
        ::testing::MatchesRegex(
            ".*\nqvsignelf: no time-stamp from the server '" + escapeRegex(tsa.url()) +
            "', and another attempt would fail alike: the work directory '" + escapeRegex(disk) +
            "/qvsignelf-[^/]+' is full \\(No space left on device\\)\n"));
    EXPECT_EQ(readFile(elf), readFile(Fixtures::get().hello));
}

// An authority whose certificate the CRL of its CA in SSL_CERT_DIR revokes:
// signing refuses its reply, naming the certificate and the CRL, and leaves
// the file as it was; without the CRL the same server stamps the file.
TEST_F(Timestamp, RevokedAuthorityFailsWhereTheMachineHoldsItsCrl) {
    TsaServer tsa(grantingAs("revoked"));
    const std::string elf = copyOf(Fixtures::get().hello);
    const std::string crls = TestPki::get().file("root-crl-dir");

    const RunResult refused = qvsignelf(signingArgs(elf, pfx("leaf-rsa2048"), {"-t", tsa.url()}),
                                        Environment{{"SSL_CERT_DIR", crls}});

    EXPECT_EQ(refused.exitCode, 255);
    EXPECT_THAT(refused.err,
                ::testing::MatchesRegex(
                    "qvsignelf error: the certificate 'O=qvsignelf test, CN=Test Revoked "
                    "Time-Stamping Authority' was revoked on [0-9-]+ [0-9:]+Z by its issuer "
                    "'O=qvsignelf test, CN=Test Root CA' \\(its CRL " +
                    escapeRegex(crls) + "/[0-9a-f]{8}\\.r0\\)\\.\n"));
    EXPECT_EQ(readFile(elf), readFile(Fixtures::get().hello));
    const RunResult stamped = qvsignelf(signingArgs(elf, pfx("leaf-rsa2048"), {"-t", tsa.url()}));
    EXPECT_EQ(stamped.out, "Signing complete.\n") << stamped.err;
}

}  // namespace
}  // namespace qvtest
