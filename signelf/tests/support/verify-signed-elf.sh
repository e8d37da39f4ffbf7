#!/usr/bin/env bash
# Verifies an ELF file signed by qvsignelf with objcopy and openssl alone, so
# that the tests do not have to trust the tool to check its own output.
#
#   verify-signed-elf.sh <elf> <trusted roots.pem> [<TSA CA file>]
#
# Checks, printing one line for each:
#   signature  the SHA-512 signature in .signature over the signed image: the file
#              with .signature holding key-bits/8 zero bytes; and the whole file:
#              the signed image with the signature put back must be the file itself,
#              byte for byte, so that no byte outside objcopy's view goes unsigned;
#   chain      the certificate in .certificate against the roots file alone, with
#              .cachain as untrusted intermediates;
#   timestamp  with a TSA CA file and a .timestamp section: the RFC 3161 response
#              against that CA, over the timestamped image (the file with .signature
#              zero-filled as above and .timestamp holding as many zero bytes as the
#              FIRST response had).
# The first response's length is not stored in the file; it usually equals the
# stored (second) response's length but may differ by a few bytes (serial number,
# ECDSA signature size). The script therefore tries placeholder lengths within 16
# bytes of the stored length, nearest first; the response verifies only for the
# image whose SHA-512 digest it stamps, so at most one length can succeed.
# Exit status 0 when every check passed, 1 otherwise.
set -uo pipefail

if [ $# -lt 2 ] || [ $# -gt 3 ]; then
    echo "usage: $0 <elf> <roots.pem> [<tsa-ca.pem>]" >&2
    exit 2
fi
elf=$1
roots=$2
tsa_ca=${3:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# dump <section>: writes the section to $work/<section> and fails when it is missing.
dump() {
    objcopy --dump-section "$1=$work/$1" "$elf" "$work/copy" 2>/dev/null && [ -f "$work/$1" ]
}

# zeros <count> <file>
zeros() { head -c "$1" /dev/zero >"$2"; }

check_signature() {
    dump .signature && dump .certificate || return 1
    openssl x509 -in "$work/.certificate" -pubkey -noout >"$work/public.pem" || return 1
    local bits
    bits=$(openssl pkey -pubin -in "$work/public.pem" -noout -text | sed -n 's/.*(\([0-9]*\) bit).*/\1/p')
    zeros $((bits / 8)) "$work/signature-zeros"
    objcopy --update-section ".signature=$work/signature-zeros" "$elf" "$work/signed-image" &&
        openssl dgst -sha512 -verify "$work/public.pem" -signature "$work/.signature" \
            "$work/signed-image" >/dev/null &&
        objcopy --update-section ".signature=$work/.signature" "$work/signed-image" \
            "$work/rebuilt" &&
        cmp -s "$work/rebuilt" "$elf"
}

check_chain() {
    local untrusted=()
    dump .cachain && [ -s "$work/.cachain" ] && untrusted=(-untrusted "$work/.cachain")
    openssl verify -no-CApath -no-CAstore -CAfile "$roots" "${untrusted[@]}" \
        "$work/.certificate" >/dev/null 2>&1
}

# Tries one placeholder length for the first time-stamp response.
check_timestamp_with_length() {
    zeros "$1" "$work/timestamp-zeros"
    objcopy --update-section ".timestamp=$work/timestamp-zeros" "$work/signed-image" \
        "$work/timestamped-image" &&
        openssl ts -verify -in "$work/.timestamp" -data "$work/timestamped-image" \
            -CAfile "$tsa_ca" >/dev/null 2>&1
}

check_timestamp() {
    local stored offset
    stored=$(stat --printf='%s' "$work/.timestamp")
    for offset in 0 $(seq 1 16); do
        for length in $((stored - offset)) $((stored + offset)); do
            if [ "$length" -gt 0 ] && check_timestamp_with_length "$length"; then
                echo "timestamp: OK (first response: $length bytes, stored: $stored bytes)"
                return 0
            fi
        done
    done
    echo "timestamp: FAILED"
    return 1
}

status=0
if check_signature; then echo "signature: OK"; else echo "signature: FAILED"; status=1; fi
if check_chain; then echo "chain: OK"; else echo "chain: FAILED"; status=1; fi
if [ -n "$tsa_ca" ]; then
    if dump .timestamp; then
        check_timestamp || status=1
    else
        echo "timestamp: none"
    fi
fi
exit $status
