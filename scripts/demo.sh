#!/usr/bin/env bash
# The main job: set up, build everything, then make a throwaway PKI and a
# sample ELF program, and list, sign, list and verify it with qvsignelf,
# printing what the tool prints. The demo root CA is the only trusted root for
# the verification, through SSL_CERT_FILE and an empty SSL_CERT_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"

tool=$PWD/build/linux64/qvsignelf
export SHELL=${SHELL:-/bin/sh}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

step() { printf '\n== %s\n' "$*"; }

step "making a demo PKI (root CA, intermediate CA, code-signing leaf in a .pfx)"
bash scripts/make-test-pki.sh "$work/pki"
printf 'root:  %s\n' "$(openssl x509 -in "$work/pki/root.pem" -noout -subject)"
printf 'leaf:  %s\n' "$work/pki/leaf-rsa2048.pfx"

step "building a sample ELF program"
printf '#include <stdio.h>\nint main(void) { puts("hello from a signed ELF"); return 0; }\n' |
  cc -x c - -o "$work/sample"
"$work/sample"

step "listing the certificates of the unsigned sample (fails: nothing to list)"
"$tool" --print-certs -i "$work/sample" || echo "(exit status $?)"

step "signing (the pass phrase reaches the tool through PFX_PASSPHRASE)"
PFX_PASSPHRASE=$(cat "$work/pki/passphrase") \
  "$tool" --sign -i "$work/sample" -f "$work/pki/leaf-rsa2048.pfx"

step "listing the certificates of the signed sample"
"$tool" --print-certs -i "$work/sample"

step "verifying, with the demo root as the only trusted root, for this run only"
mkdir "$work/no-system-certs"
SSL_CERT_FILE=$work/pki/roots.pem SSL_CERT_DIR=$work/no-system-certs \
  "$tool" --verify -i "$work/sample"

step "the signed sample still runs"
"$work/sample"
