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
#   leaf-nochain.pfx        the RSA 2048 leaf + key, no CA certificates (its issuer,
#                           the intermediate, is in no trust store: signing refuses it)
#   leaf-interonly.pfx      the RSA 2048 leaf + key + the intermediate, without the root
#   leaf-legacy.pfx         the RSA 2048 leaf + key + CA chain, encrypted as older tools
#                           do (openssl pkcs12 -export -legacy: RC2-40 and 3DES)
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
#   ca-digital.pfx          EC P-256 CA certificate (keyUsage digitalSignature,
#                           keyCertSign) + key + CA chain
#   leaf-nonrepudiation.pfx EC P-256 code-signing leaf whose keyUsage adds nonRepudiation
#   leaf-codetime.pfx       EC P-256 leaf with EKU codeSigning and timeStamping
#   leaf-nodigital.pfx      EC P-256 leaf with EKU codeSigning whose keyUsage is
#                           nonRepudiation alone
#                           (the nine above are for checks of what a signer may be)
#   leaf-expired.pfx        EC P-256 code-signing leaf valid in January 2020 only
#   leaf-notyet.pfx         EC P-256 code-signing leaf valid from 2090 on
#                           (both issued by `openssl ca`, which sets the dates)
#   leaf-ed25519.pfx        Ed25519 code-signing leaf + key + CA chain
#   tls-inter.pem           intermediate CA whose EKU is serverAuth only
#   leaf-under-tls.pfx      EC P-256 code-signing leaf issued by tls-inter, with
#                           tls-inter and the root as its CA chain
#   leaf-renewed-inter.pfx  an EC P-256 leaf of the intermediate + key, with an expired certificate of
#                           the intermediate's key and name before the current one
#   leaf-under-tls-alone.pfx the same leaf without a CA; tls-inter-dir/ holds
#                           tls-inter under its rehash name
#   tsa.pem, tsa.key        time-stamping certificate (critical EKU timeStamping),
#                           issued by the root; tsa-chain.pem is the root (-CAfile)
#   tsa-untrusted.pem, .key the same, issued by the untrusted root (other-root.pem)
#   tsa-other-inter.pem     intermediate CA for time-stamping, issued by the untrusted root
#   tsa-other-deep.pem, .key time-stamping certificate issued by tsa-other-inter
#   leaf-nomac.pfx          the RSA 2048 leaf + key + CA chain, without a MAC (-nomac)
#   leaf-nokey.pfx          the RSA 2048 leaf + CA chain, without its key
#   key-only.pfx            the RSA 2048 key alone, without its certificate
#   two-keys.pfx            two entries, as a key store holds them: 'tls server'
#                           (leaf-serverauth) and 'code signer' (leaf-ec256 + CA chain)
#   two-signers.pfx         two code-signing entries: 'first' (leaf-rsa2048) and
#                           'second' (leaf-ec256), each with the CA chain
#   leaf-revoked.pfx        EC P-256 code-signing leaf + key + CA chain, revoked in
#                           inter.crl, the intermediate's CRL
#   crl-dir/                SSL_CERT_DIR with inter.crl under its openssl rehash name
#   crl-renewed-dir/        SSL_CERT_DIR with inter-before.crl (.r0, from before the
#                           revocation) and inter.crl (.r1) beside it
#   crl-reordered-dir/      the same two the other way round: inter.crl as .r0
#   rekeyed-inter.pem, .key a CA of the intermediate's name with another key, issued by
#                           the untrusted root
#   rekeyed-dir/            SSL_CERT_DIR with rekeyed-inter (.0) before the intermediate (.1)
#   namecase-ca.pem, .key   intermediate CA issued by the root
#   leaf-namecase.pfx       EC P-256 code-signing leaf whose issuer name is namecase-ca's
#                           subject in other letters and spaces, + key + its chain;
#                           revoked in namecase.crl, namecase-ca's CRL
#   namecase-crl-dir/       SSL_CERT_DIR with namecase.crl under its openssl rehash name
#   revoked-inter.pem, .key intermediate CA issued by the root, revoked in root.crl
#   leaf-under-revoked.pfx  EC P-256 code-signing leaf of revoked-inter + key + its chain
#   tsa-revoked.pem, .key   time-stamping certificate issued by the root, revoked in root.crl
#   root-crl-dir/           SSL_CERT_DIR with root.crl under its openssl rehash name
#   inter-dir/              SSL_CERT_DIR with the intermediate under its rehash name
#   tsa-inter.pem, .key     intermediate CA for time-stamping, issued by the root
#   tsa-deep.pem, .key      time-stamping certificate issued by tsa-inter
#   tsa-inter-dir/          SSL_CERT_DIR with tsa-inter under its rehash name
#   tls-server.pem, .key    TLS server certificate for 127.0.0.1, issued by the root
#   *.pem, *.key of the leaves (leaf-rsa2048.pem, ...) for independent checks
set -euo pipefail

if [ $# -ne 1 ]; then
    echo "usage: $0 <outdir>" >&2
    exit 2
fi
out=$1
here=$(cd "$(dirname "$0")" && pwd)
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

[cadigital]
basicConstraints = critical, CA:true
keyUsage = critical, digitalSignature, keyCertSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[nonrepudiation]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature, nonRepudiation
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[codetime]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning, timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[nodigital]
basicConstraints = critical, CA:false
keyUsage = critical, nonRepudiation
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[tlsserver]
basicConstraints = critical, CA:false
keyUsage = critical, digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

[tlsca]
basicConstraints = critical, CA:true
keyUsage = critical, keyCertSign, cRLSign
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always

# openssl ca -name dated, for certificates whose dates are set
[dated]
database = ca-index.txt
serial = ca-serial
new_certs_dir = ca-issued
default_md = sha256
policy = dated_policy
unique_subject = no

default_crl_days = 30

# openssl ca -name rootca, for the CAs that the root's CRL lists
[rootca]
database = root-index.txt
serial = root-serial
new_certs_dir = root-issued
default_md = sha256
policy = dated_policy
unique_subject = no
default_crl_days = 30
copy_extensions = none

# openssl ca -name namecase, for the CA whose signer names it in other letters
[namecase]
database = namecase-index.txt
serial = namecase-serial
new_certs_dir = namecase-issued
default_md = sha256
policy = dated_policy
unique_subject = no
default_crl_days = 30

[dated_policy]
organizationName = supplied
commonName = supplied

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

# issue <name> <issuer> <extension section> <common name>: certifies <name>.key,
# under a random serial number (a serial file would be shared by the groups below)
issue() {
    openssl req -new -key "$1.key" -subj "/O=qvsignelf test/CN=$4" -out "$1.csr"
    openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -days 30 \
        -set_serial "$(printf '0x%08x%08x%08x%08x' $SRANDOM $SRANDOM $SRANDOM $SRANDOM)" \
        -extfile "$extensions" -extensions "$3" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr"
}

# issue_dated <name> <issuer> <start> <end> <common name>: certifies <name>.key for
# code signing with openssl ca, valid from <start> to <end> (YYYYMMDDHHMMSSZ)
issue_dated() {
    openssl req -new -key "$1.key" -subj "/O=qvsignelf test/CN=$5" -out "$1.csr"
    openssl ca -batch -config "$extensions" -name dated -extensions codesign \
        -cert "$2.pem" -keyfile "$2.key" -startdate "$3" -enddate "$4" -notext \
        -in "$1.csr" -out "$1.pem" 2>/dev/null
    rm -f "$1.csr"
}

# pfx <file> <leaf> <pass phrase> [CA certificate file [more export options...]]
pfx() {
    local chain=()
    [ $# -lt 4 ] || chain=(-certfile "$4" "${@:5}")
    PFX_OUT=$3 openssl pkcs12 -export -inkey "$2.key" -in "$2.pem" "${chain[@]}" \
        -passout env:PFX_OUT -out "$1"
}

# at_once <command>...: runs the commands (functions of this script) side by
# side; fails when any of them fails.
at_once() {
    local pids=() pid command
    for command in "$@"; do
        $command &
        pids+=($!)
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
}

printf '%s' "test pass'phrase $(openssl rand -hex 6)" >passphrase
pass=$(cat passphrase)

self_signed_ca root "Test Root CA"
cp root.pem roots.pem
cp root.pem tsa-chain.pem
ec_key inter
issue inter root ca "Test Intermediate CA"
cat inter.pem root.pem >ca-chain.pem

# The groups below make files of their own, and run at once. RSA keys take
# longest to make, the 4096-bit one by far: it has a group of its own.

# first_rsa_key <name> <bits>: the first of three key generations to end. The
# time that one takes varies several times over, with the primes it happens on.
# Each try is openssl itself, so that the others end when they are killed.
first_rsa_key() {
    local tries=() try ended
    for try in 1 2 3; do
        openssl genpkey -quiet -algorithm RSA -pkeyopt "rsa_keygen_bits:$2" -out "$1.try$try.key" &
        tries+=($!)
    done
    wait -n -p ended "${tries[@]}"
    kill "${tries[@]}" 2>/dev/null || true
    wait "${tries[@]}" 2>/dev/null || true
    for try in 1 2 3; do
        [ "${tries[$((try - 1))]}" != "$ended" ] || mv "$1.try$try.key" "$1.key"
    done
    rm -f "$1".try*.key
}

rsa_signer() {
    first_rsa_key "leaf-rsa$1" "$1"
    issue "leaf-rsa$1" inter codesign "Test Signer RSA $1"
    pfx "leaf-rsa$1.pfx" "leaf-rsa$1" "$pass" ca-chain.pem
}

rsa_signers() {
    at_once "rsa_signer 2048" "rsa_signer 3072" "rsa_key direct 2048"
    pfx leaf-nochain.pfx leaf-rsa2048 "$pass"
    pfx leaf-interonly.pfx leaf-rsa2048 "$pass" inter.pem
    pfx leaf-legacy.pfx leaf-rsa2048 "$pass" ca-chain.pem -legacy
    pfx leaf-emptypass.pfx leaf-rsa2048 "" ca-chain.pem

    issue direct root codesign "Test Signer issued by the root"
    pfx direct.pfx direct "$pass"

    # .pfx files that lack a part.
    pfx leaf-nomac.pfx leaf-rsa2048 "$pass" ca-chain.pem -nomac
    PFX_OUT=$pass openssl pkcs12 -export -nokeys -in leaf-rsa2048.pem -certfile ca-chain.pem \
        -passout env:PFX_OUT -out leaf-nokey.pfx
    PFX_OUT=$pass openssl pkcs12 -export -nocerts -inkey leaf-rsa2048.key -passout env:PFX_OUT \
        -out key-only.pfx 2>/dev/null
}

# Signers that are not meant to sign code, and some that are.
ec_signers() {
    ec_key leaf-ec256
    issue leaf-ec256 inter codesign "Test Signer EC P-256"
    pfx leaf-ec256.pfx leaf-ec256 "$pass" ca-chain.pem
    for kind in serverauth:leaf-serverauth email:leaf-email ca:ca-signer noext:leaf-noext \
        anyusage:leaf-anyusage cadigital:ca-digital nonrepudiation:leaf-nonrepudiation \
        codetime:leaf-codetime nodigital:leaf-nodigital; do
        name=${kind#*:}
        ec_key "$name"
        issue "$name" inter "${kind%%:*}" "Test $name"
        pfx "$name.pfx" "$name" "$pass" ca-chain.pem
    done
}

# Signers whose files could never verify, and a revoked signer with its CA's
# CRL where openssl rehash puts it: the intermediate's `openssl ca` database.
dated_signers() {
    mkdir ca-issued
    touch ca-index.txt
    echo 01 >ca-serial
    ec_key leaf-expired
    issue_dated leaf-expired inter 20200101000000Z 20200201000000Z "Test Expired Signer"
    ec_key leaf-notyet
    issue_dated leaf-notyet inter 20900101000000Z 20910101000000Z "Test Future Signer"
    for name in leaf-expired leaf-notyet; do pfx "$name.pfx" "$name" "$pass" ca-chain.pem; done

    ec_key leaf-revoked
    issue_dated leaf-revoked inter "$(date -u -d '-1 day' +%Y%m%d%H%M%SZ)" \
        "$(date -u -d '+30 days' +%Y%m%d%H%M%SZ)" "Test Revoked Signer"
    pfx leaf-revoked.pfx leaf-revoked "$pass" ca-chain.pem
    openssl ca -config "$extensions" -name dated -cert inter.pem -keyfile inter.key -gencrl \
        -crl_lastupdate "$(date -u -d '-1 hour' +%Y%m%d%H%M%SZ)" -out inter-before.crl 2>/dev/null
    openssl ca -config "$extensions" -name dated -cert inter.pem -keyfile inter.key \
        -revoke leaf-revoked.pem 2>/dev/null
    openssl ca -config "$extensions" -name dated -cert inter.pem -keyfile inter.key -gencrl \
        -out inter.crl 2>/dev/null
    rehashed_dir crl-dir inter.crl
    rehashed_dir inter-dir inter.pem
    # The intermediate's CRL renewed: the one from before the revocation, still
    # current, and beside it the one that lists it, as rehash names a renewal.
    mkdir crl-renewed-dir
    inter_hash=$(openssl crl -hash -noout -in inter.crl)
    cp inter-before.crl "crl-renewed-dir/$inter_hash.r0"
    cp inter.crl "crl-renewed-dir/$inter_hash.r1"
    # The same two the other way round: the newest CRL first.
    mkdir crl-reordered-dir
    cp inter.crl "crl-reordered-dir/$inter_hash.r0"
    cp inter-before.crl "crl-reordered-dir/$inter_hash.r1"
}

# A signer whose issuer name is its CA's subject only as X.509 compares names
# (other letters and spaces), revoked in that CA's CRL: the CA's `openssl ca`
# database, signing under a certificate of the CA's key with that other name.
name_matching() {
    mkdir namecase-issued
    touch namecase-index.txt
    echo 01 >namecase-serial
    ec_key namecase-ca
    issue namecase-ca root ca "Test Name Matching CA"
    openssl req -x509 -new -key namecase-ca.key -subj "/O=QVSIGNELF  TEST/CN=test name  matching CA" \
        -days 30 -config "$extensions" -extensions ca -out namecase-alias.pem 2>/dev/null
    ec_key leaf-namecase
    openssl req -new -key leaf-namecase.key -subj "/O=qvsignelf test/CN=Test Signer of the Name Matching CA" \
        -out leaf-namecase.csr
    openssl ca -batch -config "$extensions" -name namecase -extensions codesign \
        -cert namecase-alias.pem -keyfile namecase-ca.key -days 30 -notext -in leaf-namecase.csr \
        -out leaf-namecase.pem 2>/dev/null
    rm -f leaf-namecase.csr
    cat namecase-ca.pem root.pem >namecase-chain.pem
    pfx leaf-namecase.pfx leaf-namecase "$pass" namecase-chain.pem
    openssl ca -config "$extensions" -name namecase -cert namecase-ca.pem -keyfile namecase-ca.key \
        -revoke leaf-namecase.pem 2>/dev/null
    openssl ca -config "$extensions" -name namecase -cert namecase-ca.pem -keyfile namecase-ca.key \
        -gencrl -out namecase.crl 2>/dev/null
    rehashed_dir namecase-crl-dir namecase.crl
}

# A revoked intermediate and a signer under it, a revoked time-stamping
# authority, and the root's CRL: the root's `openssl ca` database.
revoked_ca() {
    mkdir root-issued
    touch root-index.txt
    echo 01 >root-serial
    ec_key revoked-inter
    openssl req -new -key revoked-inter.key -subj "/O=qvsignelf test/CN=Test Revoked Intermediate CA" \
        -out revoked-inter.csr
    openssl ca -batch -config "$extensions" -name rootca -extensions ca -cert root.pem \
        -keyfile root.key -days 30 -notext -in revoked-inter.csr -out revoked-inter.pem 2>/dev/null
    rm -f revoked-inter.csr
    ec_key leaf-under-revoked
    issue leaf-under-revoked revoked-inter codesign "Test Signer under a Revoked CA"
    cat revoked-inter.pem root.pem >revoked-chain.pem
    pfx leaf-under-revoked.pfx leaf-under-revoked "$pass" revoked-chain.pem
    ec_key tsa-revoked
    openssl req -new -key tsa-revoked.key -subj "/O=qvsignelf test/CN=Test Revoked Time-Stamping Authority" \
        -out tsa-revoked.csr
    openssl ca -batch -config "$extensions" -name rootca -extensions tsa -cert root.pem \
        -keyfile root.key -days 30 -notext -in tsa-revoked.csr -out tsa-revoked.pem 2>/dev/null
    rm -f tsa-revoked.csr
    for revoked in revoked-inter tsa-revoked; do
        openssl ca -config "$extensions" -name rootca -cert root.pem -keyfile root.key \
            -revoke "$revoked.pem" 2>/dev/null
    done
    # The intermediate's certificate of an earlier term: its key and name, expired.
    openssl req -new -key inter.key -subj "/O=qvsignelf test/CN=Test Intermediate CA" \
        -out inter-expired.csr
    openssl ca -batch -config "$extensions" -name rootca -extensions ca -cert root.pem \
        -keyfile root.key -startdate 20200101000000Z -enddate 20200201000000Z -notext \
        -in inter-expired.csr -out inter-expired.pem 2>/dev/null
    rm -f inter-expired.csr
    cat inter-expired.pem inter.pem >renewed-chain.pem
    ec_key leaf-renewed-inter
    issue leaf-renewed-inter inter codesign "Test Signer under a Renewed CA"
    pfx leaf-renewed-inter.pfx leaf-renewed-inter "$pass" renewed-chain.pem
    openssl ca -config "$extensions" -name rootca -cert root.pem -keyfile root.key -gencrl \
        -out root.crl 2>/dev/null
    rehashed_dir root-crl-dir root.crl
}

# Other kinds of keys and CAs: Ed25519, a TLS-only intermediate.
other_chains() {
    new_key leaf-ed25519 -algorithm ED25519
    issue leaf-ed25519 inter codesign "Test Signer Ed25519"
    pfx leaf-ed25519.pfx leaf-ed25519 "$pass" ca-chain.pem
    ec_key tls-inter
    issue tls-inter root tlsca "Test TLS-only Intermediate CA"
    cat tls-inter.pem root.pem >tls-chain.pem
    ec_key leaf-under-tls
    issue leaf-under-tls tls-inter codesign "Test Signer under a TLS-only CA"
    pfx leaf-under-tls.pfx leaf-under-tls "$pass" tls-chain.pem
    # The same signer alone, for a store that holds its TLS-only CA.
    pfx leaf-under-tls-alone.pfx leaf-under-tls "$pass"
    rehashed_dir tls-inter-dir tls-inter.pem
}

# A second root that no trust store holds, and the time-stamping authorities.
untrusted_and_tsa() {
    self_signed_ca other-root "Untrusted Root CA"
    rsa_key untrusted 2048
    issue untrusted other-root codesign "Untrusted Signer"
    pfx untrusted.pfx untrusted "$pass" other-root.pem
    # A store that holds a CA of the intermediate's name with another key,
    # under the other root, before the intermediate itself.
    ec_key rekeyed-inter
    issue rekeyed-inter other-root ca "Test Intermediate CA"
    mkdir rekeyed-dir
    local inter_hash
    inter_hash=$(openssl x509 -hash -noout -in inter.pem)
    cp rekeyed-inter.pem "rekeyed-dir/$inter_hash.0"
    cp inter.pem "rekeyed-dir/$inter_hash.1"

    ec_key tsa
    issue tsa root tsa "Test Time-Stamping Authority"
    ec_key tsa-untrusted
    issue tsa-untrusted other-root tsa "Untrusted Time-Stamping Authority"
    ec_key tsa-other-inter
    issue tsa-other-inter other-root ca "Untrusted Time-Stamping Intermediate CA"
    ec_key tsa-other-deep
    issue tsa-other-deep tsa-other-inter tsa "Untrusted Time-Stamping Authority under an Intermediate"
    # A time-stamping certificate under an intermediate that replies may leave out.
    ec_key tsa-inter
    issue tsa-inter root ca "Test Time-Stamping Intermediate CA"
    ec_key tsa-deep
    issue tsa-deep tsa-inter tsa "Test Time-Stamping Authority under an Intermediate"
    ec_key tls-server
    issue tls-server root tlsserver "127.0.0.1"
    rehashed_dir tsa-inter-dir tsa-inter.pem
}

# rehashed_dir <folder> <file>: an SSL_CERT_DIR that holds <file> under its rehash name
rehashed_dir() {
    mkdir "$1"
    cp "$2" "$1/"
    openssl rehash "$1"
}

at_once "rsa_signer 4096" rsa_signers ec_signers dated_signers revoked_ca other_chains \
    untrusted_and_tsa name_matching

# .pfx files that hold several keys, of the signers made above.
entries=$(mktemp -d)
pfx "$entries/tls.pfx" leaf-serverauth "$pass" ca-chain.pem -nomac -name "tls server"
pfx "$entries/code.pfx" leaf-ec256 "$pass" ca-chain.pem -nomac -name "code signer"
pfx "$entries/first.pfx" leaf-rsa2048 "$pass" ca-chain.pem -nomac -name first
pfx "$entries/second.pfx" leaf-ec256 "$pass" ca-chain.pem -nomac -name second
PFX_OUT=$pass python3 "$here/join-pfx.py" two-keys.pfx "$entries/tls.pfx" "$entries/code.pfx" &
joining=$!
PFX_OUT=$pass python3 "$here/join-pfx.py" two-signers.pfx "$entries/first.pfx" \
    "$entries/second.pfx"
wait "$joining"
rm -rf "$entries"
rm -rf ca-index.txt* ca-serial* root-index.txt* root-serial* ca-issued root-issued \
    namecase-index.txt* namecase-serial* namecase-issued
