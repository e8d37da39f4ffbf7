#!/usr/bin/env bash
# Makes a SoftHSM2 token of the test PKI's keys, for signing with qvsignelf --key,
# in <outdir>. <pkidir> is a folder made by make-test-pki.sh. Prints nothing on
# success.
#
# Output files in <outdir>:
#   tokens/                 SoftHSM2's token directory, holding the tokens "qvsignelf test"
#                           and "qvsignelf ed25519"
#   softhsm2.conf           a configuration that names tokens/ (SOFTHSM2_CONF)
#   pin                     the token's user PIN (no newline)
#   pin-line                the same PIN with a newline
#   serial                  the serial of the token "qvsignelf test" (no newline)
#   signer-ec256.pem        the EC P-256 signer certificate, the intermediate and
#                           the root, signer first: a PEM file for -f
#   signer-ec256-certs.pfx  the same certificates, no key, under the PIN: for -f
#   signer-rsa3072.pem      the RSA 3072 signer certificate and its CAs, for the key
#                           without a certificate
#   no-certificates.pem     a text without any certificate
#
# Objects on the token, by ID:
#   01 codesign-rsa   the RSA 2048 key of leaf-rsa2048, with its certificate
#   02 codesign-ec    the EC P-256 key of leaf-ec256, with its certificate
#   03 no-certificate the RSA 3072 key of leaf-rsa3072, without a certificate
#   04 other-cert     the RSA 4096 key of leaf-rsa4096, with leaf-rsa2048's certificate
#   0a intermediate   the intermediate CA's certificate
# and on the token "qvsignelf ed25519", apart since the engine cannot list the
# keys of a token that holds an Ed25519 key:
#   05 ed25519        the Ed25519 key of leaf-ed25519, with its certificate
#   06 rsa-beside     the RSA 2048 key of leaf-rsa2048, with its certificate
#   0a intermediate   the intermediate CA's certificate
set -euo pipefail

if [ $# -ne 2 ]; then
    echo "usage: $0 <outdir> <pkidir>" >&2
    exit 2
fi
out=$(cd "$1" && pwd)
pki=$2
module=/usr/lib/softhsm/libsofthsm2.so

mkdir -p "$out/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
    "$out/tokens" >"$out/softhsm2.conf"
export SOFTHSM2_CONF=$out/softhsm2.conf
pin="test-pin-$(openssl rand -hex 4)"
printf '%s' "$pin" >"$out/pin"
printf '%s\n' "$pin" >"$out/pin-line"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# token <label>
token() {
    label=$1
    softhsm2-util --init-token --free --label "$label" --pin "$pin" \
        --so-pin "so-$(openssl rand -hex 4)" >/dev/null
}

# key <id> <label> <leaf whose key it is>: onto the last token made
key() {
    openssl pkcs8 -topk8 -nocrypt -in "$pki/$3.key" -out "$work/key.p8"
    softhsm2-util --import "$work/key.p8" --token "$label" --label "$2" --id "$1" \
        --pin "$pin" >/dev/null
}

# certificate <id> <label> <PEM file>: onto the last token made
certificate() {
    openssl x509 -in "$3" -outform DER -out "$work/cert.der"
    pkcs11-tool --module "$module" --token-label "$label" --login --pin "$pin" \
        --write-object "$work/cert.der" --type cert --id "$1" --label "$2" >/dev/null
}

token "qvsignelf test"

key 01 codesign-rsa leaf-rsa2048
certificate 01 codesign-rsa "$pki/leaf-rsa2048.pem"
key 02 codesign-ec leaf-ec256
certificate 02 codesign-ec "$pki/leaf-ec256.pem"
key 03 no-certificate leaf-rsa3072
key 04 other-cert leaf-rsa4096
certificate 04 other-cert "$pki/leaf-rsa2048.pem"
certificate 0a intermediate "$pki/inter.pem"
token "qvsignelf ed25519"
key 05 ed25519 leaf-ed25519
certificate 05 ed25519 "$pki/leaf-ed25519.pem"
key 06 rsa-beside leaf-rsa2048
certificate 06 rsa-beside "$pki/leaf-rsa2048.pem"
certificate 0a intermediate "$pki/inter.pem"

pkcs11-tool --module "$module" --list-token-slots | awk '
    /token label/ { label = $0 }
    /serial num/ && label ~ /: qvsignelf test$/ { printf "%s", $NF }' >"$out/serial"

cat "$pki/leaf-ec256.pem" "$pki/inter.pem" "$pki/root.pem" >"$out/signer-ec256.pem"
PFX_OUT=$pin openssl pkcs12 -export -nokeys -in "$out/signer-ec256.pem" \
    -passout env:PFX_OUT -out "$out/signer-ec256-certs.pfx"
cat "$pki/leaf-rsa3072.pem" "$pki/inter.pem" "$pki/root.pem" >"$out/signer-rsa3072.pem"
echo "no certificate here" >"$out/no-certificates.pem"
