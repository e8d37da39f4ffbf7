/*
 * Starts the time-stamp server as a child process and follows it through files. The behaviour is
 * turned into command-line arguments, the port comes back through the server's output file and
 * completes the URL, and the number of queries is read from the state directory that both sides
 * share. The constructor returns only once the port is known, so a test can use the URL at once.
 */
#include "TsaServer.h"

#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "Paths.h"
#include "TestPki.h"

namespace qvtest {
namespace {

// Numbers go through std::to_string, so a delay of 0.5 is passed as "0.500000". Switches are added
// only when they differ from the default; tsaName is true by default, hence its negative option.
Invocation serverInvocation(const TsaBehaviour& behaviour, const std::string& state) {
    Invocation server{kPython,
                      {kTsaServer,
                       "--pki",
                       TestPki::get().file(""),
                       "--state",
                       state,
                       "--grant-from",
                       std::to_string(behaviour.grantFrom),
                       "--refuse",
                       behaviour.refuse,
                       "--delay",
                       std::to_string(behaviour.delaySeconds),
                       "--serve",
                       std::to_string(behaviour.serve),
                       "--grant-as",
                       behaviour.grantAs,
                       "--pad-to",
                       std::to_string(behaviour.padTo),
                       "--down-for",
                       std::to_string(behaviour.downFor),
                       "--http-status",
                       std::to_string(behaviour.httpStatus),
                       "--redirect",
                       std::to_string(behaviour.redirect),
                       "--parent",
                       std::to_string(getpid())},
                      {},
                      // Out of the process list, which tests search for the password.
                      {{"QV_TSA_USER", behaviour.user}}};
    if (behaviour.padGrants) server.args.push_back("--pad-grants");
    if (behaviour.tls) server.args.push_back("--tls");
    if (!behaviour.tsaName) server.args.push_back("--no-tsa-name");
    return server;
}

// The server prints its port once it listens; its standard output is a file here.
std::string awaitPort(Process& server, const std::string& outputPath) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string output = readFile(outputPath);
        // Waits for the newline so that a half-written port isn't taken: "402" polls again,
        // "40213\n" gives "40213".
        if (output.find('\n') != std::string::npos) return output.substr(0, output.find('\n'));
        // A server that has ended won't print a port any more, so this fails now instead of after
        // the 20 seconds.
        if (!server.running()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the test time-stamp server did not start");
}

}  // namespace

// The member order matters: state_ exists before the server is started with its path, and is
// removed only after server_ has been destroyed.
TsaServer::TsaServer(const TsaBehaviour& behaviour)
    : state_("tsa"), server_(serverInvocation(behaviour, state_.path())) {
    url_ = std::string(behaviour.tls ? "https" : "http") +
           "://127.0.0.1:" + awaitPort(server_, server_.outputPath()) + "/tsa";
}

std::string TsaServer::urlWith(const std::string& userInfo) const {
    const auto host = url_.find("://") + 3;
    return url_.substr(0, host) + userInfo + "@" + url_.substr(host);
}

// Reads the file afresh on each call, which is what lets waitForRequests see the count grow.
int TsaServer::requests() const { return std::stoi(readFile(state_.path("requests"))); }

bool TsaServer::waitForRequests(int count, double timeoutSeconds) const {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
    // The count is checked before the deadline, so a count already reached succeeds even with a
    // timeout of zero.
    while (requests() < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace qvtest
