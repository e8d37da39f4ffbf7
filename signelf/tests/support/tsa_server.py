#!/usr/bin/python3
"""RFC 3161 time-stamp server for the qvsignelf tests, on 127.0.0.1 only.

Answers each POSTed query with `openssl ts -reply`, signed by the test TSA
certificate of make-test-pki.sh. Requests numbered below --grant-from are
refused: with an HTTP error status, with a web page, with an RFC 3161
rejection, by never answering, or by streaming a body without end; with --pad-grants a granted
reply is followed by such a body, with --pad-to N it is padded to N bytes. With --grant-as a
granted reply does not belong to its query or to a trusted authority: it is made for other
data, by an authority of the untrusted root (with or without an intermediate), by a signer
whose certificate is not meant for time-stamping, or by an authority whose certificate the
root's CRL revokes; with --no-tsa-name a reply names no
authority, as many public servers' do. With --down-for N the first N connections are reset before any request is
read, as a server that is down would; with --serve N the server stops listening once it has
answered N requests. With --redirect CODE every POST to another path than /moved is sent on
there with that status; with --tls the server speaks https with a certificate of the test root;
with the environment variable QV_TSA_USER set to U:P a request without those credentials gets
401; --http-status sets the status of --refuse http.
Prints the port it listens on as the first line of standard output, and keeps
the number of POST requests received in <state>/requests.
"""

import argparse
import base64
import os
import ssl
import struct
import socket
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

# TimeStampResp { PKIStatusInfo { status rejection(2) } }, no token.
REJECTION = bytes([0x30, 0x05, 0x30, 0x03, 0x02, 0x01, 0x02])

# What a web server in the way of the time-stamp server answers, with status 200.
PAGE = b"<html>\n<body>Down for maintenance</body>\n</html>\n"

CONFIG = """\
[tsa]
default_tsa = test_tsa

[test_tsa]
serial = {state}/serial
crypto_device = builtin
signer_cert = {pki}/{signer}.pem
{certs}signer_key = {pki}/{signer}.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.55555.1
other_policies = 1.3.6.1.4.1.55555.2
digests = sha1, sha256, sha384, sha512
accuracy = secs:1, millisecs:500, microsecs:100
clock_precision_digits = 0
ordering = yes
tsa_name = {tsa_name}
ess_cert_id_chain = yes
ess_cert_id_alg = sha256
"""


# The signer and the certificates that a reply carries, by --grant-as.
SIGNERS = {
    "genuine": ("tsa", "tsa-chain.pem"),
    "other-data": ("tsa", "tsa-chain.pem"),
    "untrusted": ("tsa-untrusted", "other-root.pem"),
    "not-for-time-stamping": ("tsa", "tsa-chain.pem"),
    "without-intermediate": ("tsa-deep", None),
    "under-untrusted-root": ("tsa-other-deep", "tsa-other-inter.pem"),
    "alone-under-untrusted-root": ("tsa-untrusted", None),
    "revoked": ("tsa-revoked", "tsa-chain.pem"),
}

# Where --redirect sends a request.
MOVED = "/moved"

# The object identifier of the TSTInfo content of a time-stamp token.
TSTINFO = "1.2.840.113549.1.9.16.1.4"


def der_sequence(body):
    """A DER SEQUENCE around the body."""
    if len(body) < 0x80:
        return bytes([0x30, len(body)]) + body
    length = len(body).to_bytes((len(body).bit_length() + 7) // 8, "big")
    return bytes([0x30, 0x80 | len(length)]) + length + body


def openssl(*args):
    result = subprocess.run(["openssl", *args], capture_output=True)
    if result.returncode != 0:
        sys.stderr.buffer.write(result.stderr)
    return result.returncode == 0


class TimeStampAuthority:
    """Numbers the requests and makes the answer for each one."""

    def __init__(self, options):
        self.options = options
        self.lock = threading.Lock()
        self.count = 0
        self.connections = 0
        self.config = os.path.join(options.state, "tsa.cnf")
        signer, certs = SIGNERS[options.grant_as]
        with open(self.config, "w") as f:
            f.write(CONFIG.format(state=options.state, pki=options.pki, signer=signer,
                                  certs=f"certs = {options.pki}/{certs}\n" if certs else "",
                                  tsa_name="no" if options.no_tsa_name else "yes"))
        with open(os.path.join(options.state, "serial"), "w") as f:
            f.write("01\n")
        self.publish_count()

    def publish_count(self):
        # Written to a new file and renamed, so a reader never sees half a number.
        path = os.path.join(self.options.state, "requests")
        with open(path + ".new", "w") as f:
            f.write(f"{self.count}\n")
        os.replace(path + ".new", path)

    def next_request(self):
        with self.lock:
            self.count += 1
            self.publish_count()
            return self.count

    def granted(self, number):
        return self.options.grant_from > 0 and number >= self.options.grant_from

    def reset_connection(self):
        """True for the connections that a server that is still down refuses."""
        self.connections += 1
        return self.connections <= self.options.down_for

    def reply(self, query):
        # openssl's serial file is shared by all requests: one reply at a time.
        with self.lock, tempfile.TemporaryDirectory(dir=self.options.state) as work:
            query_path = os.path.join(work, "query.tsq")
            reply_path = os.path.join(work, "reply.tsr")
            if self.options.grant_as == "other-data":
                data_path = os.path.join(work, "other.bin")
                with open(data_path, "wb") as f:
                    f.write(os.urandom(64))
                if not openssl("ts", "-query", "-data", data_path, "-cert", "-sha512",
                               "-no_nonce", "-out", query_path):
                    return None
            else:
                with open(query_path, "wb") as f:
                    f.write(query)
            if not openssl("ts", "-reply", "-config", self.config, "-queryfile", query_path,
                           "-out", reply_path):
                return None
            if self.options.grant_as == "not-for-time-stamping":
                return self.signed_by_code_signer(reply_path, work)
            with open(reply_path, "rb") as f:
                return self.padded(f.read())

    def signed_by_code_signer(self, reply_path, work):
        """The reply with its TSTInfo signed again by a code-signing certificate."""
        pki = self.options.pki
        token, tst_info, signed = (os.path.join(work, name)
                                   for name in ("token.der", "tstinfo.der", "signed.der"))
        if not (openssl("ts", "-reply", "-in", reply_path, "-token_out", "-out", token) and
                openssl("cms", "-verify", "-noverify", "-inform", "DER", "-in", token,
                        "-binary", "-out", tst_info) and
                openssl("cms", "-sign", "-binary", "-nodetach", "-cades", "-econtent_type",
                        TSTINFO, "-md", "sha256", "-signer", f"{pki}/leaf-ec256.pem",
                        "-inkey", f"{pki}/leaf-ec256.key", "-certfile", f"{pki}/inter.pem",
                        "-nosmimecap", "-outform", "DER", "-in", tst_info, "-out", signed)):
            return None
        with open(signed, "rb") as f:
            # TimeStampResp { PKIStatusInfo { status granted(0) }, token }
            return der_sequence(bytes([0x30, 0x03, 0x02, 0x01, 0x00]) + f.read())

    def padded(self, reply):
        if self.options.pad_to == 0:
            return reply
        return reply + bytes(self.options.pad_to - len(reply))


class Handler(BaseHTTPRequestHandler):
    def do_POST(self):
        tsa = self.server.tsa
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if tsa.options.redirect and self.path != MOVED:
            self.send_response(tsa.options.redirect)
            self.send_header("Location", MOVED)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if tsa.options.user and self.headers.get("Authorization") != "Basic " + \
                base64.b64encode(tsa.options.user.encode()).decode():
            self.send_error(401, "credentials wanted")
            return
        number = tsa.next_request()
        time.sleep(tsa.options.delay)
        if tsa.granted(number) and tsa.options.pad_grants:
            self.flood(tsa.reply(query))
        elif tsa.granted(number):
            self.answer(tsa.reply(query))
        elif tsa.options.refuse == "reject":
            self.answer(REJECTION)
        elif tsa.options.refuse == "hang":
            time.sleep(3600)
        elif tsa.options.refuse == "flood":
            self.flood()
        elif tsa.options.refuse == "page":
            self.answer(PAGE, "text/html")
        else:
            self.send_error(tsa.options.http_status, "time-stamping refused by the test server")
        if number == tsa.options.serve:
            # Gone: the port refuses every later connection. The server stops
            # listening, and a socket that does not listen holds the port, so
            # that no other server of a test run is given it meanwhile.
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_WR)
            self.server.socket.shutdown(socket.SHUT_RDWR)
            threading.Thread(target=self.server.shutdown).start()

    def flood(self, first=b""):
        # No length: the body ends only when the client goes away.
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.end_headers()
        chunk = REJECTION * 9362
        try:
            self.wfile.write(first)
            while True:
                self.wfile.write(chunk)
        except OSError:
            pass

    def answer(self, body, content_type="application/timestamp-reply"):
        if body is None:
            self.send_error(500, "openssl ts -reply failed")
            return
        self.send_response(200)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, format, *args):
        pass


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # The port is shared with the socket that holds it once the server is gone.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        super().server_bind()
        self.holder = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
        self.holder.bind(self.server_address)

    def verify_request(self, request, client_address):
        if not self.tsa.reset_connection():
            return True
        # Closed at once with a reset, as by a host where nothing listens.
        request.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        return False


def end_with_parent(parent):
    """Ends the server when the test that started it (its parent, by process
    ID) is gone, even one killed before it could end the server itself (a
    ctest time-out, say), and even before the server got this far."""

    def watch():
        while os.getppid() == parent:
            time.sleep(0.5)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--pki", required=True, help="folder made by make-test-pki.sh")
    parser.add_argument("--state", required=True, help="folder for the request count")
    parser.add_argument("--grant-from", type=int, default=1,
                        help="first request number that is granted; 0 grants none")
    parser.add_argument("--refuse", choices=["http", "page", "reject", "hang", "flood"],
                        default="reject",
                        help="how a request is refused: HTTP 503, a web page, an RFC 3161 "
                             "rejection, no answer at all, or a body without end")
    parser.add_argument("--pad-grants", action="store_true",
                        help="follow each granted reply with a body without end")
    parser.add_argument("--grant-as", choices=sorted(SIGNERS), default="genuine",
                        help="what a granted reply is: genuine, or made for other data, by an "
                             "untrusted authority, or by a signer not meant for time-stamping")
    parser.add_argument("--no-tsa-name", action="store_true",
                        help="leave the name of the authority out of each reply")
    parser.add_argument("--pad-to", type=int, default=0,
                        help="pad each granted reply with zero bytes to this many bytes")
    parser.add_argument("--down-for", type=int, default=0,
                        help="reset this many connections first, before reading a request")
    parser.add_argument("--serve", type=int, default=0,
                        help="stop listening after answering this many requests; 0 never stops")
    parser.add_argument("--delay", type=float, default=0.0,
                        help="seconds to wait before answering each request")
    parser.add_argument("--http-status", type=int, default=503,
                        help="the HTTP status of --refuse http")
    parser.add_argument("--redirect", type=int, default=0,
                        help="send every POST on to /moved with this status first")
    parser.add_argument("--tls", action="store_true",
                        help="speak https, with the certificate tls-server.pem of the test PKI")
    parser.add_argument("--parent", type=int, required=True,
                        help="process ID of the test that starts the server: it ends with it")
    options = parser.parse_args()
    # The user:password that requests must carry (HTTP basic), from the
    # environment, so that no process list shows the password.
    options.user = os.environ.get("QV_TSA_USER", "")
    end_with_parent(options.parent)

    server = Server(("127.0.0.1", 0), Handler)
    if options.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(options.pki, "tls-server.pem"),
                                os.path.join(options.pki, "tls-server.key"))
        server.socket = context.wrap_socket(server.socket, server_side=True)
    server.tsa = TimeStampAuthority(options)
    print(server.server_address[1], flush=True)
    server.serve_forever()
    # Gone after --serve N requests: holds the port until it is ended.
    threading.Event().wait()


if __name__ == "__main__":
    main()
