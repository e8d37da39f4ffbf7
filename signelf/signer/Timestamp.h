#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qvsignelf {

class CommandRunner;
class WorkFiles;

// How long an exchange may wait for the server. The tool uses the defaults;
// tests shorten them.
struct TimestampLimits {
    // The pause before each attempt after the first, so that a server that is
    // briefly unreachable is reached again; one attempt more than pauses.
    std::vector<std::chrono::milliseconds> pauses{std::chrono::seconds(1), std::chrono::seconds(2),
                                                  std::chrono::seconds(4)};
    // An attempt without a complete reply within this time has failed.
    std::chrono::milliseconds attemptTime = std::chrono::seconds(30);
};

// The time-stamp server's address as the user gave it, read for curl: the
// user and password of "http://user:password@host/" go to curl out of sight
// (a config line on its standard input, handed over in the environment of
// that one command, never written to a file), never on its command line, and
// messages show the password as "***". An address without a scheme is read as
// curl reads it.
struct ServerAddress {
    // The address without the user information.
    std::string forCurl;
    // The address as messages show it.
    std::string shown;
    // "user:password", "%XX" decoded; none when the address names no user.
    std::optional<std::string> credentials;
};

ServerAddress readServerAddress(const std::string& tsaServer);

// A reply larger than this has failed; its failure names the limit in MiB.
inline constexpr long kMaxReplyMiB = 1;
inline constexpr long kMaxReplyBytes = kMaxReplyMiB << 20;

// One RFC 3161 exchange over dataPath, with up to four attempts. Returns once
// a reply was granted and checked: its message imprint is that of the query
// (SHA-512 of dataPath), its signature verifies with the certificate it
// carries, and that certificate is meant for time-stamping and chains to
// openssl's trust store (SSL_CERT_FILE, SSL_CERT_DIR). The reply is then in
// replyPath. Otherwise fails with " timestamping error.", advising with the
// server's address and why the last attempt failed.
void requestTimestamp(CommandRunner& runner, const std::string& dataPath,
                      const std::string& queryPath, const std::string& tsaServer,
                      const std::string& replyPath, const TimestampLimits& limits = {});

// Adds .timestamp to the ELF file and fills it with a time-stamp response
// over the file that already holds a placeholder of the response's length.
void embedTimestamp(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath,
                    const std::string& tsaServer, const TimestampLimits& limits = {});

}  // namespace qvsignelf
