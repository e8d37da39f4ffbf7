#!/bin/sh
# The command sequence of qvsignelf's signing and verification, written as a plain
# shell script: a reference for what the tool runs, and the baseline of
# scripts/bench-signelf.sh. The pass phrase comes from PFX_PASSPHRASE.
#
#   sign-elf-reference.sh sign <elf> <tempdir> <pfx> [<tsa url>]
#   sign-elf-reference.sh verify <elf> <tempdir>
#
# With SIGNER_SECTION_FILE set, signing embeds that file's bytes as .certificate
# instead of the exported signer certificate, so that tests can make signed
# files that the tool never writes.
#
# Unlike the tool it does not check the signer (that it is meant to sign code and
# valid now, that its key can make SHA-512 signatures, that its chain is meant
# for code) or the form of .certificate, stops at the first failing command
# (set -e) and does not restore the input file.
set -eu

mode=$1
elf=$2
dir=$(mktemp -d "$3/qvsignelf-XXXXXX")
w="$dir/$(basename "$elf")_"
trap 'rm -f "${w}.sig" "${w}.tmp" "${w}.crt" "${w}.crt_cachain" "${w}.pb.pem" "${w}.tsq" "${w}.tsr" "${w}.pr.pem" "${w}_dummy.txt" "${w}_dummy.ts"; rmdir "$dir"' EXIT

add_section() {
    objcopy --add-section "$1=$2" --set-section-flags "$1=noload,readonly" "$elf"
}

# A certificate export must hold no private key.
refuse_key() {
    if grep "PRIVATE KEY" "$1"; then
        echo "$1 holds a private key" >&2
        exit 1
    fi
}

zero_file() {
    rm -f "$1"
    touch "$1"
    truncate --size="$2" "$1"
}

# One exchange with the time-stamp server, up to four attempts.
request_timestamp() {
    for _ in 1 2 3 4; do
        openssl ts -query -data "$elf" -cert -sha512 -no_nonce -out "${w}.tsq"
        # shellcheck disable=SC2002 # the tool pipes the query through cat
        cat "${w}.tsq" | curl -s -S -H "Content-Type: application/timestamp-query" \
            --data-binary @- "$1" -o "${w}.tsr"
        if openssl ts -reply -text -in "${w}.tsr" 2>/dev/null | grep -q "Status: Granted"; then
            return 0
        fi
    done
    echo "timestamping error." >&2
    return 1
}

sign() {
    pfx=$1
    openssl pkcs12 -clcerts -nokeys -in "$pfx" -password env:PFX_PASSPHRASE -out "${w}.crt"
    refuse_key "${w}.crt"
    [ -z "${SIGNER_SECTION_FILE:-}" ] || cp "$SIGNER_SECTION_FILE" "${w}.crt"
    openssl pkcs12 -cacerts -nokeys -in "$pfx" -password env:PFX_PASSPHRASE -out "${w}.crt_cachain"
    refuse_key "${w}.crt_cachain"
    openssl pkcs12 -nocerts -in "$pfx" -passin env:PFX_PASSPHRASE -passout env:PFX_PASSPHRASE \
        -out "${w}.pr.pem"
    bits=$(openssl pkey -noout -text -in "${w}.pr.pem" -passin env:PFX_PASSPHRASE |
        grep "Private-Key" | sed 's/.*(\([0-9]*\) bit.*/\1/')
    objcopy --remove-section=.signature --remove-section=.certificate \
        --remove-section=.cachain --remove-section=.timestamp "$elf"
    add_section .certificate "${w}.crt"
    add_section .cachain "${w}.crt_cachain"
    zero_file "${w}_dummy.txt" $((bits / 8))
    add_section .signature "${w}_dummy.txt"
    if [ -n "${2:-}" ]; then
        request_timestamp "$2"
        touch "${w}_dummy.ts"
        truncate --size="$(stat --printf='%s' "${w}.tsr")" "${w}_dummy.ts"
        add_section .timestamp "${w}_dummy.ts"
        request_timestamp "$2"
        objcopy --update-section ".timestamp=${w}.tsr" "$elf"
    fi
    openssl dgst -sha512 -sign "${w}.pr.pem" -passin env:PFX_PASSPHRASE -out "${w}.sig" "$elf"
    objcopy --update-section ".signature=${w}.sig" "$elf"
    echo "Signing complete."
}

verify() {
    objcopy --dump-section ".signature=${w}.sig" "$elf" "${w}.tmp"
    objcopy --dump-section ".certificate=${w}.crt" "$elf" "${w}.tmp"
    openssl x509 -in "${w}.crt" -pubkey -noout >"${w}.pb.pem"
    bits=$(openssl pkey -pubin -noout -text -in "${w}.pb.pem" |
        grep "Public-Key" | sed 's/.*(\([0-9]*\) bit.*/\1/')
    zero_file "${w}_dummy.txt" $((bits / 8))
    objcopy --update-section ".signature=${w}_dummy.txt" "$elf" "${w}.tmp"
    [ "$(openssl dgst -sha512 -verify "${w}.pb.pem" -signature "${w}.sig" "${w}.tmp")" = "Verified OK" ]
    objcopy --update-section ".signature=${w}.sig" "${w}.tmp"
    cmp "${w}.tmp" "$elf"
    chain="${w}.crt"
    if objcopy --dump-section ".cachain=${w}.crt_cachain" "$elf" "${w}.tmp" 2>/dev/null &&
        [ -s "${w}.crt_cachain" ]; then
        chain="${w}.crt_cachain"
    fi
    openssl verify -untrusted "$chain" "${w}.crt" >/dev/null
    echo "Verified OK"
}

shift 3
"$mode" "$@"
