// Time-stamping during signing, against the local RFC 3161 server: the order of
// the exchange's commands, its four attempts with their pauses, refusals, and
// granted replies that do not belong to the file or to a trusted authority.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "Elf.h"
#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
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
};

void PrintTo(const ServerMode& c, std::ostream* os) { *os << c.name; }

TsaBehaviour grantingAs(const char* grantAs) {
    TsaBehaviour behaviour;
    behaviour.grantAs = grantAs;
    return behaviour;
}

TsaBehaviour downFor(int connections) {
    TsaBehaviour behaviour;
    behaviour.downFor = connections;
    return behaviour;
}

class TimestampServerMode : public Timestamp, public ::testing::WithParamInterface<ServerMode> {};

// A granted reply counts only when it is made for the file by a trusted
// time-stamping authority; a server that is down at first is tried again after
// a pause of 1 s and then 2 s. A failed signing leaves the file as it was, and
// its last line names the server and why the last attempt failed.
TEST_P(TimestampServerMode, ReplyMustBelongToTheFileAndATrustedAuthority) {
    const ServerMode& c = GetParam();
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    TsaServer tsa(c.behaviour);

    const auto start = std::chrono::steady_clock::now();
    const RunResult result = qvsignelf(resigningArgs(elf, {"-t", tsa.url()}));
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
    EXPECT_THAT(result.err, HasSubstr("qvsignelf: time-stamp attempt 1 of 4 failed: " + c.failure +
                                      "\nqvsignelf: time-stamp attempt 2 of 4"));
    EXPECT_THAT(result.err, HasSubstr("\nqvsignelf error:  timestamping error.\n"));
    EXPECT_THAT(result.err,
                ::testing::EndsWith("\nqvsignelf: no time-stamp from the server '" + tsa.url() +
                                    "' in 4 attempts; the last failed: " + c.failure + "\n"));
    EXPECT_EQ(tsa.requests(), 4);
    EXPECT_GE(elapsed, std::chrono::seconds(7)) << "the attempts came without pauses";
    EXPECT_EQ(readFile(elf), before);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, TimestampServerMode,
    ::testing::Values(
        ServerMode{"ReplyForOtherData", grantingAs("other-data"), "the reply is for other data"},
        ServerMode{"UntrustedAuthority", grantingAs("untrusted"),
                   "the time-stamp authority '/O=qvsignelf test/CN=Untrusted Time-Stamping "
                   "Authority' is not trusted here (SSL_CERT_FILE, SSL_CERT_DIR)"},
        ServerMode{"CertificateWithoutTimeStamping", grantingAs("not-for-time-stamping"),
                   "the time-stamp authority '/O=qvsignelf test/CN=Test Time-Stamping "
                   "Authority' is not meant for time-stamping: its certificate lacks the "
                   "extended key usage timeStamping"},
        ServerMode{"DownForTheFirstTwoAttempts", downFor(2), ""}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace qvtest
