// The time-stamp exchange itself, against the local RFC 3161 server, with its
// limits made short: a server that never answers fails in seconds, and the
// limit of a reply's size holds to the byte.
#include "Timestamp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "AdvisedError.h"
#include "CommandRunner.h"
#include "ScopedEnv.h"
#include "TempDir.h"
#include "TestPki.h"
#include "TsaServer.h"

using namespace qvsignelf;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

using namespace std::chrono_literals;

class TimestampExchange : public testing::Test {
  protected:
    // One exchange over a small data file: "" once a reply was granted and
    // checked, otherwise the advice of the failure.
    std::string exchange(const qvtest::TsaServer& server, const TimestampLimits& limits) {
        qvtest::writeFile(data_, "data to stamp\n");
        CommandRunner runner(false);
        CaptureStderr();
        try {
            requestTimestamp(runner, data_, dir_.path("query.tsq"), server.url(), reply_, limits);
            GetCapturedStderr();
            return "";
        } catch (const AdvisedError& error) {
            GetCapturedStderr();
            EXPECT_STREQ(error.what(), " timestamping error.");
            return error.advice();
        }
    }

    unit::ScopedEnv shell_{"SHELL", "/bin/sh"};
    unit::ScopedEnv certFile_{"SSL_CERT_FILE", qvtest::TestPki::get().roots().c_str()};
    unit::ScopedEnv certDir_{"SSL_CERT_DIR", qvtest::TestPki::get().noCertDir().c_str()};
    qvtest::TempDir dir_{"exchange"};
    std::string data_ = dir_.path("data");
    std::string reply_ = dir_.path("reply.tsr");
};

// Four attempts, each ended by its time limit, the pauses between them, and
// nothing else: the exchange does not wait on the server beyond them.
TEST_F(TimestampExchange, ServerThatNeverAnswersFailsWithinTheLimits) {
    qvtest::TsaBehaviour hanging;
    hanging.grantFrom = 0;
    hanging.refuse = "hang";
    const qvtest::TsaServer server(hanging);
    const TimestampLimits limits{{100ms, 100ms, 100ms}, 1s};

    const auto start = std::chrono::steady_clock::now();
    const std::string advice = exchange(server, limits);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    const std::string expected = "qvsignelf: no time-stamp from the server '" + server.url() +
                                 "' in 4 attempts; the last failed: curl: (28) Operation timed "
                                 "out after 10";
    EXPECT_EQ(advice.substr(0, expected.size()), expected);
    EXPECT_EQ(server.requests(), 4);
    EXPECT_GE(elapsed, 4s + 300ms);
    EXPECT_LT(elapsed, 12s);
}

// A granted reply of exactly 1 MiB is taken whole; one byte more fails.
TEST_F(TimestampExchange, ReplyOfMoreThanOneMebibyteIsRefused) {
    const TimestampLimits limits{{0ms, 0ms, 0ms}, 20s};
    struct Case {
        long replyBytes;
        std::string advice;
    };
    for (const Case& c : {Case{kMaxReplyBytes, ""}, Case{kMaxReplyBytes + 1, "exceeds"}}) {
        qvtest::TsaBehaviour padded;
        padded.padTo = c.replyBytes;
        const qvtest::TsaServer server(padded);

        const std::string advice = exchange(server, limits);

        if (c.advice.empty()) {
            EXPECT_EQ(advice, "") << c.replyBytes;
            EXPECT_EQ(qvtest::readFile(reply_).size(), static_cast<size_t>(c.replyBytes));
        } else {
            EXPECT_NE(advice.find("the last failed: the reply exceeds 1 MiB"), std::string::npos)
                << advice;
        }
    }
}

// The user information of an address goes to curl's config, decoded; messages
// show the address with the password masked.
TEST(ServerAddress, CredentialsLeaveTheAddressAndThePasswordIsMasked) {
    struct Case {
        std::string given;
        std::string forCurl;
        std::string shown;
        std::optional<std::string> credentials;
    };
    for (const Case& c : std::vector<Case>{
             {"http://tsa.example/ts", "http://tsa.example/ts", "http://tsa.example/ts",
              std::nullopt},
             {"http://builder:pa%40ss%20w@tsa.example:8080/ts?a=b@c",
              "http://tsa.example:8080/ts?a=b@c", "http://builder:***@tsa.example:8080/ts?a=b@c",
              "builder:pa@ss w"},
             {"https://me@tsa.example", "https://tsa.example", "https://me@tsa.example", "me"},
             {"http://a:b@c@tsa.example/", "http://tsa.example/", "http://a:***@tsa.example/",
              "a:b@c"},
             {"tsa.example/ts@x", "tsa.example/ts@x", "tsa.example/ts@x", std::nullopt},
             {"http://tsa.example:8080/ts?a=b@c", "http://tsa.example:8080/ts?a=b@c",
              "http://tsa.example:8080/ts?a=b@c", std::nullopt},
             // Without a scheme, as curl takes an address.
             {"builder:s3cret@127.0.0.1:9/", "127.0.0.1:9/", "builder:***@127.0.0.1:9/",
              "builder:s3cret"},
             {"builder@127.0.0.1:9", "127.0.0.1:9", "builder@127.0.0.1:9", "builder"},
             // Passwords typed with characters that end a host, as is.
             {"http://builder:pa#ss@tsa.example/ts", "http://tsa.example/ts",
              "http://builder:***@tsa.example/ts", "builder:pa#ss"},
             {"https://builder:pa/ss@tsa.example:8443/ts", "https://tsa.example:8443/ts",
              "https://builder:***@tsa.example:8443/ts", "builder:pa/ss"},
             {"builder:p@ss#w/rd?x@tsa.example/ts@y", "tsa.example/ts@y",
              "builder:***@tsa.example/ts@y", "builder:p@ss#w/rd?x"},
             {"http://u:p@[::1]:8080/ts", "http://[::1]:8080/ts", "http://u:***@[::1]:8080/ts",
              "u:p"}}) {
        const ServerAddress address = readServerAddress(c.given);
        EXPECT_EQ(address.forCurl, c.forCurl) << c.given;
        EXPECT_EQ(address.shown, c.shown) << c.given;
        EXPECT_EQ(address.credentials, c.credentials) << c.given;
    }
}

}  // namespace
