#!/usr/bin/python3
"""Joins PKCS #12 files into one that holds every entry of each, as key stores
that hold several keys do (Java's keytool, Windows' certificate store).

    join-pfx.py <out.pfx> <in.pfx>...

The input files must be made without a MAC (openssl pkcs12 -export -nomac)
under the pass phrase in the environment variable PFX_OUT; the output gets a
SHA-256 MAC under the same pass phrase.
"""

import hashlib
import hmac
import os
import sys

DATA = bytes.fromhex("06092a864886f70d010701")  # OID pkcs7-data
SHA256 = bytes.fromhex("300d06096086480165030402010500")  # AlgorithmIdentifier
ITERATIONS = 2048


def read_tlv(der, at):
    """Tag, start of the value and end of the value at the offset."""
    tag, length = der[at], der[at + 1]
    start = at + 2
    if length & 0x80:
        count = length & 0x7F
        length = int.from_bytes(der[start:start + count], "big")
        start += count
    return tag, start, start + length


def tlv(tag, body):
    if len(body) < 0x80:
        return bytes([tag, len(body)]) + body
    length = len(body).to_bytes((len(body).bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(length)]) + length + body


def safe_contents(pfx):
    """The ContentInfo elements of the file's AuthenticatedSafe, as DER."""
    _, start, _ = read_tlv(pfx, 0)  # PFX
    _, start, _ = read_tlv(pfx, read_tlv(pfx, start)[2])  # ContentInfo, after the version
    _, oid_start, oid_end = read_tlv(pfx, start)
    _, explicit, _ = read_tlv(pfx, oid_end)  # [0]
    _, octets, octets_end = read_tlv(pfx, explicit)  # OCTET STRING
    _, item, end = read_tlv(pfx, octets)  # AuthenticatedSafe
    return pfx[item:end]


def pkcs12_key(password, salt, iterations):
    """The MAC key of RFC 7292 appendix B for SHA-256 (u = 32, v = 64)."""
    v = 64
    secret = (password + "\0").encode("utf-16-be")

    def extend(data):
        # The data repeated up to a whole number of v-byte blocks.
        size = v * ((len(data) + v - 1) // v)
        return (data * (size // len(data) + 1))[:size]

    block = extend(salt) + extend(secret)
    digest = bytes([3] * v) + block
    for _ in range(iterations):
        digest = hashlib.sha256(digest).digest()
    return digest


def main():
    out, inputs = sys.argv[1], sys.argv[2:]
    password = os.environ["PFX_OUT"]
    contents = b""
    for path in inputs:
        with open(path, "rb") as f:
            contents += safe_contents(f.read())
    authenticated_safe = tlv(0x30, contents)
    salt = os.urandom(8)
    mac = hmac.new(pkcs12_key(password, salt, ITERATIONS), authenticated_safe,
                   hashlib.sha256).digest()
    mac_data = tlv(0x30, tlv(0x30, SHA256 + tlv(0x04, mac)) + tlv(0x04, salt) +
                   tlv(0x02, ITERATIONS.to_bytes(2, "big")))
    content_info = tlv(0x30, DATA + tlv(0xA0, tlv(0x04, authenticated_safe)))
    with open(out, "wb") as f:
        f.write(tlv(0x30, bytes([0x02, 0x01, 0x03]) + content_info + mac_data))


if __name__ == "__main__":
    main()
