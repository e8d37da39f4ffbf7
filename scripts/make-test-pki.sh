#!/usr/bin/env bash
# Makes a throwaway PKI for signing ELF files with qvsignelf, in <outdir>.
# Every run makes new keys; nothing is cached. Prints nothing on success.
#
# Output files in <outdir>:
#   passphrase              pass phrase of the .pfx files below (no newline;
#                           holds a space and a single quote)
#   roots.pem               trust bundle for SSL_CERT_FILE: the trusted root only
#   root.pem, root.key      trusted root CA (EC P-256)
#   inter.pem, inter.key    intermediate CA, issued by the root
#   leaf-rsa2048.pfx        code-signing leaf + key + CA chain (intermediate, root)
#   leaf-rsa3072.pfx        the same with an RSA 3072-bit key
#   leaf-rsa4096.pfx        the same with an RSA 4096-bit key
#   leaf-ec256.pfx          the same with an EC P-256 key
#   leaf-nochain.pfx        the RSA 2048 leaf + key, no CA certificates
#   leaf-emptypass.pfx      the RSA 2048 leaf + key + CA chain, empty pass phrase
#   direct.pfx              RSA 2048 leaf issued by the root itself, no CA certificates
#   untrusted.pfx           RSA 2048 leaf of a second root that roots.pem does not hold,
#                           with that root as its CA chain
#   leaf-serverauth.pfx     EC P-256 TLS server leaf (keyUsage digitalSignature,
#                           keyEncipherment; EKU serverAuth) + key + CA chain
#   leaf-email.pfx          EC P-256 e-mail leaf (the same key usage; EKU
#                           emailProtection) + key + CA chain
#   ca-signer.pfx           EC P-256 CA certificate (keyUsage keyCertSign, cRLSign),
#                           issued by the intermediate, + key + CA chain
#   leaf-noext.pfx          EC P-256 leaf with neither key usage nor EKU + key + CA chain
#   leaf-anyusage.pfx       EC P-256 leaf (keyUsage digitalSignature; EKU serverAuth,
#                           anyExtendedKeyUsage) + key + CA chain
#                           (the five above are for checks of what a signer may be)
#   tsa.pem, tsa.key        time-stamping certificate (critical EKU timeStamping),
#                           issued by the root; tsa-chain.pem is the root (-CAfile)
#   *.pem, *.key of the leaves (leaf-rsa2048.pem, ...) for independent checks
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <outdir>" >&2
    exit 2
fi
out=$1
mkdir -p "$out"
cd "$out"

extensions=$(mktemp)
trap 'rm -f "$extensions"' EXIT
cat >"$extensions" <<'EOF'
[ca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[codesign]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[serverauth]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[email]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = emailProtection
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[noext]
basicConstraints = critical, CA:false
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[anyusage]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth, anyExtendedKeyUsage
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[tsa]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = critical, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
EOF

# new_key <name> <genpkey options...>
new_key() {
    local name=$1
    shift
    openssl genpkey -quiet "$@" -out "$name.key"
}

ec_key() { new_key "$1" -algorithm EC -pkeyopt ec_paramgen_curve:P-256; }
rsa_key() { new_key "$1" -algorithm RSA -pkeyopt "rsa_keygen_bits:$2"; }

# self_signed_ca <name> <common name>
self_signed_ca() {
    ec_key "$1"
    openssl req -x509 -new -key "$1.key" -subj "/O=qvsignelf test/CN=$2" -days 30 \
        -config "$extensions" -extensions ca -out "$1.pem" 2>/dev/null
}

# issue <name> <issuer> <extension section> <common name>: certifies <name>.key
issue() {
    openssl req -new -key "$1.key" -subj "/O=qvsignelf test/CN=$4" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 30 \
        -extfile "$extensions" -extensions "$3" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr"
}

# pfx <file> <leaf> <pass phrase> [CA certificate file]
pfx() {
    local chain=()
    [ $# -lt 4 ] || chain=(-certfile "$4")
    PFX_OUT=$3 openssl pkcs12 -export -inkey "$2.key" -in "$2.pem" "${chain[@]}" \
        -passout env:PFX_OUT -out "$1"
}

printf '%s' "test pass'phrase $(openssl rand -hex 6)" >passphrase
pass=$(cat passphrase)

self_signed_ca root "Test Root CA"
cp root.pem roots.pem
cp root.pem tsa-chain.pem
ec_key inter
issue inter root ca "Test Intermediate CA"
cat inter.pem root.pem >ca-chain.pem

for bits in 2048 3072 4096; do
    rsa_key "leaf-rsa$bits" "$bits"
    issue "leaf-rsa$bits" inter codesign "Test Signer RSA $bits"
    pfx "leaf-rsa$bits.pfx" "leaf-rsa$bits" "$pass" ca-chain.pem
done
ec_key leaf-ec256
issue leaf-ec256 inter codesign "Test Signer EC P-256"
pfx leaf-ec256.pfx leaf-ec256 "$pass" ca-chain.pem

pfx leaf-nochain.pfx leaf-rsa2048 "$pass"
pfx leaf-emptypass.pfx leaf-rsa2048 "" ca-chain.pem

rsa_key direct 2048
issue direct root codesign "Test Signer issued by the root"
pfx direct.pfx direct "$pass"

# Signers that are not meant to sign code, and two that may sign it without naming it.
for kind in serverauth:leaf-serverauth email:leaf-email ca:ca-signer noext:leaf-noext \
    anyusage:leaf-anyusage; do
    name=${kind#*:}
    ec_key "$name"
    issue "$name" inter "${kind%%:*}" "Test $name"
    pfx "$name.pfx" "$name" "$pass" ca-chain.pem
done

self_signed_ca other-root "Untrusted Root CA"
rsa_key untrusted 2048
issue untrusted other-root codesign "Untrusted Signer"
pfx untrusted.pfx untrusted "$pass" other-root.pem

ec_key tsa
issue tsa root tsa "Test Time-Stamping Authority"
rm -f ./*.srl
