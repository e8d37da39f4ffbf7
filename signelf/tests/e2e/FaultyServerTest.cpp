// Time-stamp servers that refuse, flood, pad their grants, vanish or answer
// with something else: every attempt ends, says why it failed, and reads only
// its own reply; a signing that gets no time-stamp leaves the file as it was.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "SignElfTest.h"
#include "TsaServer.h"

namespace qvtest {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ServerCase {
    const char* name;
    TsaBehaviour behaviour;
    bool signs;
    // Why the first attempt failed, as the tool says at once; every attempt
    // fails so when the signing fails.
    const char* attemptFailure;
    // The requests that the server took, where the fault lies in their
    // number (a server that vanishes after its grant); 0 where it does not.
    int requests = 0;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class FaultyServer : public SignElfTest, public ::testing::WithParamInterface<ServerCase> {};

// A reply must hold at most 1 MiB, and an attempt never takes the reply of an
// earlier one as its own. (A server that never answers is the exchange's own
// test, with its time limit made short.) Each failed attempt says
// why as it fails.
TEST_P(FaultyServer, AttemptsEndAndReadOnlyTheirOwnReply) {
    const ServerCase& c = GetParam();
    useBriefTimestampPauses();
    const std::string elf = signedCopy();
    const std::string before = readFile(elf);
    TsaServer tsa(c.behaviour);

    const RunResult result = qvsignelf(resigningArgs(elf, {"-t", tsa.url()}));

    const std::string failed = "qvsignelf: time-stamp attempt ";
    EXPECT_THAT(result.err, HasSubstr(failed + "1 of 4 failed: " + c.attemptFailure));
    if (c.signs) {
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_THAT(result.err, Not(HasSubstr(failed + "2 of 4")));
        EXPECT_EQ(verify(elf).out, "Verified OK\n");
        EXPECT_THAT(independentlyVerify(elf).out, HasSubstr("timestamp: OK"));
    } else {
        EXPECT_EQ(result.exitCode, 255);
        EXPECT_THAT(result.err, HasSubstr(failed + "4 of 4 failed: " + c.attemptFailure));
        EXPECT_THAT(result.err, HasSubstr("\nqvsignelf error:  timestamping error.\n"));
        EXPECT_EQ(readFile(elf), before);
    }
    if (c.requests > 0) {
        EXPECT_EQ(tsa.requests(), c.requests) << "the fault did not fire";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Servers, FaultyServer,
    ::testing::Values(
        ServerCase{"RejectsOnce", {2, "reject", 0, 0}, true, "Status: Rejected.\n"},
        ServerCase{"FloodsEveryTime", {0, "flood", 0, 0}, false, "the reply exceeds 1 MiB\n"},
        ServerCase{"PadsEveryGrant", {1, "reject", 0, 0, true}, false, "the reply exceeds 1 MiB\n"},
        ServerCase{"GrantsOnceThenVanishes",
                   {1, "reject", 0, 1},
                   false,
                   "curl: (7) Failed to connect to 127.0.0.1",
                   1},
        ServerCase{"AnswersWithAnHttpError",
                   {0, "http", 0, 0},
                   false,
                   "curl: (22) The requested URL returned error: 503\n"},
        ServerCase{"AnswersWithAPage",
                   {0, "page", 0, 0},
                   false,
                   "the reply is not a time-stamp response but begins '<html> <body>Down for "
                   "maintenance</body> </html>'\n"}),
    [](const auto& instance) { return std::string(instance.param.name); });

}  // namespace
}  // namespace qvtest
