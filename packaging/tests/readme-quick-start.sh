#!/usr/bin/env bash
# Runs the README's quick start as it is written, pasted into a clean shell
# (dash, then bash) in a scratch folder with a home of its own, with the
# installed tool first on PATH and the files that it names made from a
# throwaway PKI: signer.pfx, root.pem and an ELF program app.
# Usage: readme-quick-start.sh <linux64 folder> <README.md> <make-test-pki.sh>
set -euo pipefail
linux64=$1
readme=$2
make_pki=$3
export LC_ALL=C

# The first sh block under the "## Quick start" heading.
block=$(awk '/^## / { section = $0; next }
             section == "## Quick start" && /^```sh$/ { inside = 1; next }
             inside && /^```$/ { exit }
             inside { print }' "$readme")
if [ -z "$block" ]; then
  echo "FAIL: no sh block under '## Quick start' in $readme"
  exit 1
fi
printf 'the quick start:\n%s\n' "$block"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
bash "$make_pki" "$scratch/pki"
printf 'int main(void) { return 0; }\n' | cc -x c - -o "$scratch/program"

# The pass phrase that the block's own assignment gives, in a clean shell.
assignment=$(grep -m1 'PFX_PASSPHRASE=' <<<"$block" || true)
passphrase=$(env -i sh -c "$assignment"'
  printf %s "${PFX_PASSPHRASE-}"')
if [ -z "$passphrase" ]; then
  echo "FAIL: the quick start sets no pass phrase: '$assignment'"
  exit 1
fi

# The demo signer with the CAs below its root, as the quick start describes
# signer.pfx, to be exported under that pass phrase.
openssl pkcs12 -in "$scratch/pki/leaf-interonly.pfx" -passin "file:$scratch/pki/passphrase" \
  -nodes -out "$scratch/signer.pem"

status=0
for shell in sh bash; do
  folder=$scratch/$shell
  mkdir -p "$folder/home"
  cp "$scratch/program" "$folder/app"
  cp "$scratch/pki/root.pem" "$folder/root.pem"
  NEW_PASSPHRASE=$passphrase openssl pkcs12 -export -in "$scratch/signer.pem" \
    -passout env:NEW_PASSPHRASE -out "$folder/signer.pfx"

  if ! output=$(cd "$folder" && env -i HOME="$folder/home" PATH="$linux64:$PATH" \
    SHELL=/bin/sh "$shell" -eu -c "$block" 2>&1); then
    echo "FAIL: the quick start fails in $shell:"
    echo "$output"
    status=1
    continue
  fi
  for expected in "Signing complete." "Verified OK" "All certificates printed."; do
    if ! grep -qxF "$expected" <<<"$output"; then
      echo "FAIL: in $shell the quick start did not print '$expected':"
      echo "$output"
      status=1
    fi
  done
done
[ $status -ne 0 ] || echo "ok: the quick start signs, verifies and lists in sh and bash"
exit $status
