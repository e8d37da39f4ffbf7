#pragma once

#include <string>

#include "Process.h"
#include "TempDir.h"

namespace qvtest {

// How the test time-stamp server answers.
struct TsaBehaviour {
    // First request number that is granted; 0 grants none.
    int grantFrom = 1;
    // How earlier requests are refused: "reject" (an RFC 3161 rejection), "http" (503),
    // "page" (an HTML page with status 200), "hang" (never answered) or "flood" (a body
    // without end).
    std::string refuse = "reject";
    // Seconds the server waits before each answer.
    double delaySeconds = 0;
    // The server stops listening after answering this many requests; 0 never stops.
    int serve = 0;
    // Each granted reply is followed by a body without end.
    bool padGrants = false;
    // What a granted reply is: "genuine", or made for "other-data", by an "untrusted"
    // authority, by one "under-untrusted-root" through an intermediate, by one whose reply
    // leaves its intermediate out ("without-intermediate"), by the untrusted root's
    // authority with its own certificate alone ("alone-under-untrusted-root"), by a signer
    // "not-for-time-stamping", or by a "revoked" authority, whose certificate the
    // root's CRL lists.
    std::string grantAs = "genuine";
    // Each reply names its authority (as openssl's tsa_name does).
    bool tsaName = true;
    // Each granted reply is padded with zero bytes to this many bytes; 0 leaves it.
    long padTo = 0;
    // The first connections, this many, are reset as by a server that is down.
    int downFor = 0;
    // The HTTP status of the "http" refusal.
    int httpStatus = 503;
    // Every POST to the server's address is first sent on with this status; 0 never.
    int redirect = 0;
    // The server speaks https, with a certificate of the test root for 127.0.0.1.
    bool tls = false;
    // The "user:password" that every request must carry; empty for none.
    std::string user = "";
};

// The time-stamp server of tsa_server.py on 127.0.0.1, running while the object lives.
class TsaServer {
  public:
    explicit TsaServer(const TsaBehaviour& behaviour = {});

    const std::string& url() const { return url_; }
    // The address with the user information before the host ("user:password").
    std::string urlWith(const std::string& userInfo) const;
    // Number of time-stamp queries the server has received so far.
    int requests() const;
    // Waits up to the timeout for the server to have received that many queries.
    bool waitForRequests(int count, double timeoutSeconds) const;

  private:
    TempDir state_;
    Process server_;
    std::string url_;
};

}  // namespace qvtest
