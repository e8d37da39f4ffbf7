#!/usr/bin/env bash
# Benchmark of qvsignelf's signing and verification, each on an ELF file with
# 256 MB of section data and on a small program, and of signing a program of
# 35 KB with a key on a SoftHSM2 token (--key).
#
#   bash scripts/bench-signelf.sh [<qvsignelf binary>] [<repetitions>] [token|small|batch]
#
# With "token", only the token signing is measured; with "small", only the
# small program's signing and verification. With "batch", a release of
# 200 small programs is signed at xargs -P8, once with the .pfx file and once
# with the key on the token, in one run, and the ratio of the two is printed
# (goal: the token at most 2 times the .pfx, aim 1.5).
# Each measure (median of the repetitions, default 5; dirty pages are flushed
# before each timed run, since the large runs are dominated by file I/O) is
# set beside its floor: a plain shell that runs, each through its own `sh -c`,
# the specified command lines of the operation as the tool runs them
# (recorded from the tool through a recording SHELL), plus one printout of the
# signer's and one of the chain's certificates (`openssl storeutl`), the path
# that `openssl verify -show_chain` builds, and one `openssl version -d`
# (the token signing: all the tool's lines but its check of the .certificate
# form); plus the safety
# that a careful script would add: for signing, one copy of the input for
# undo, synced to disk, and after the first rewrite a read of both the copy
# and the rewritten file, as its comparison of the two needs; for
# verification, the rebuild of the signed file from the image and the
# signature into a new work file, compared with the input (a tool that
# rebuilds in the image's place has that line made so in the floor).
# The signing floor edits the input in place, as the specified lines do: the
# tool's lines, which read the saved original and edit a private copy that the
# tool then writes into the input and syncs, are mapped back onto the input.
# So the floor does not pay for the tool's commit and its sync.
# Goal: tool / floor at most 1.05 for the large file, 1.10 for the small one
# and for the token signing, whose lines reach the same key on the same token.
# Also prints the tool's own peak memory: the VmHWM line of
# /proc/<qvsignelf>/status, read by a SHELL wrapper at each command.
set -euo pipefail
# A run that fails inside $(...) ends the bench: a refused signing is not a
# fast one.
shopt -s inherit_errexit
cd "$(dirname "$0")/.."

tool=${1:-build/linux64/qvsignelf}
repetitions=${2:-5}
mode=${3:-all}
[ -x "$tool" ] || { echo "no qvsignelf at $tool: build first" >&2; exit 1; }
tool=$(realpath "$tool")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
mkdir "$work/tmp"

bash scripts/make-test-pki.sh "$work/pki"
export PFX_PASSPHRASE
PFX_PASSPHRASE=$(cat "$work/pki/passphrase")
pfx=$work/pki/leaf-rsa2048.pfx
export SSL_CERT_FILE=$work/pki/roots.pem
export SHELL=/bin/sh
# The turns on the token and the copies of its certificates, apart from the user's own.
export XDG_STATE_HOME=$work/state

# The token: the RSA 2048 key with its certificate, through SoftHSM2's module.
mkdir "$work/token"
bash scripts/make-test-token.sh "$work/token" "$work/pki"
export SOFTHSM2_CONF=$work/token/softhsm2.conf
export PKCS11_MODULE_PATH=/usr/lib/softhsm/libsofthsm2.so
pin=$(cat "$work/token/pin")
key='pkcs11:token=qvsignelf%20test;object=codesign-rsa'

# Fixtures: a small program, and the same program with a 256 MB non-loaded
# section of random bytes.
cc -o "$work/small.elf" signelf/tests/support/fixtures/hello.c
head -c 256M /dev/urandom >"$work/payload"
objcopy --add-section .payload="$work/payload" --set-section-flags .payload=noload,readonly \
    "$work/small.elf" "$work/large.elf"
# The program of 35 KB: the small one with a non-loaded section that fills it up.
head -c $((35 * 1024 - $(stat -c %s "$work/small.elf"))) "$work/payload" >"$work/filler"
objcopy --add-section .payload="$work/filler" --set-section-flags .payload=noload,readonly \
    "$work/small.elf" "$work/program.elf"
rm "$work/payload" "$work/filler"

# The recording shell: every command line the tool gives it, NUL-terminated.
cat >"$work/record-shell" <<'EOF'
#!/bin/sh
printf '%s\0' "$2" >>"$BENCH_LINES"
exec /bin/sh "$@"
EOF
chmod +x "$work/record-shell"

calc() { awk "BEGIN { print $1 }"; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# seconds <command...>: wall time of one run, in seconds.
seconds() {
    local start end
    sync
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    calc "$end - $start"
}

# tool_args <sign|verify|token-sign> <elf>: the tool's command line for the
# operation (the key URI holds no blank).
tool_args() {
    case $1 in
    sign) echo "-s -i $2 -f $pfx -d $work/tmp" ;;
    token-sign) echo "-s -i $2 --key $key -d $work/tmp" ;;
    *) echo "-v -i $2 -d $work/tmp" ;;
    esac
}

# secret <operation>: the pass phrase of the operation, the PIN for the token.
secret() {
    if [ "$1" = token-sign ]; then echo "$pin"; else echo "$PFX_PASSPHRASE"; fi
}

# prepare <fixture> <sign|verify>: a fresh input at $work/input.elf, signed
# first when it is to be verified.
prepare() {
    cp "$work/$1.elf" "$work/input.elf"
    if [ "$2" = verify ]; then
        # shellcheck disable=SC2046 # words of a fixed command line
        "$tool" $(tool_args sign "$work/input.elf") >/dev/null
    fi
}

# specified <sign|verify|token-sign>: the pattern of the floor's lines among
# the tool's. Signing and verification: the specified command lines, and one
# printout each of the signer and of the chain, the path that openssl verify
# -show_chain builds, and one openssl version -d (the first of each is kept,
# below). The token signing keeps all the tool's lines but its check of the
# .certificate form.
specified() {
    case $1 in
    sign) echo "^(openssl pkcs12 |objcopy --(remove|add|update)-section|rm -f |openssl pkey |openssl dgst -sha512 -sign |openssl storeutl -noout -text -certs |openssl verify -show_chain |openssl version -d)" ;;
    verify) echo "^(objcopy --(dump|update)-section |cmp |openssl x509 -in .* -pubkey -noout |openssl pkey |rm -f |openssl dgst -sha512 -verify |openssl storeutl -noout -text -certs |openssl verify -show_chain |openssl version -d)" ;;
    *) echo "^" ;;
    esac
}

# record <fixture> <sign|verify|token-sign>: the tool's command lines, into
# $work/lines, and the floor's, into $work/floor-lines.
record() {
    prepare "$1" "$2"
    rm -f "$work/lines"
    # shellcheck disable=SC2046
    SHELL=$work/record-shell BENCH_LINES=$work/lines PFX_PASSPHRASE=$(secret "$2") \
        "$tool" $(tool_args "$2" "$work/input.elf") >/dev/null
    # The floor's lines, with the rebuild of the signed file written into a
    # new work file. Of the lines that are there once in the floor, the first.
    grep -zv '^LC_ALL=C awk ' "$work/lines" | grep -zE "$(specified "$2")" | tr '\0' '\n' |
        awk -v op="$2" '
            op != "token-sign" && /^openssl (storeutl -noout -text -certs|verify -show_chain|version -d)/ {
                key = $0; if (/^openssl verify|^openssl version/) key = $2
                if (seen[key]++) next }
            { print }
            # The specified private-key test of each certificate export, which
            # the tool makes without a command.
            op == "sign" && /^openssl pkcs12 (-legacy )?-(clcerts|cacerts) / {
                print "grep '"'"'PRIVATE KEY'"'"' " $NF }' | tr '\n' '\0' | sed -zE \
        -e "s#^(objcopy --update-section \\.signature='[^']*') ('([^']*)/[^/']*_\\.tmp')\$#\\1 \\2 '\\3/floor.rebuilt'#" \
        -e "s#^(cmp '[^']*') '([^']*)/[^/']*_\\.tmp'\$#\\1 '\\2/floor.rebuilt'#" \
        >"$work/floor-lines"
    # The private directory that the lines name, made anew by each replay.
    private=$(tr '\0' '\n' <"$work/lines" | grep -o "$work/tmp/qvsignelf-[A-Za-z0-9]*" | head -n1)
    # Signing's lines on the input itself, in place.
    sed -zi -e "s|'$private/input.orig' '$private/input.signed'|'$work/input.elf'|" \
        -e "s|'$private/input.signed'|'$work/input.elf'|g" "$work/floor-lines"
}

# The floor: the recorded lines, each through its own sh -c, in the private
# directory they name; signing first keeps a synced copy for undo, and reads
# it and the rewrite after the first rewrite.
replay() {
    local operation=$1 line
    mkdir "$private"
    if [ "$operation" != verify ]; then
        cp "$work/input.elf" "$private/input.orig"
        sync "$private/input.orig" "$private"
    fi
    while IFS= read -r -d '' line; do
        sh -c "$line" 2>/dev/null || true
        if [ "$operation" != verify ] && [[ $line == "objcopy --remove-section="* ]]; then
            cat "$private/input.orig" "$work/input.elf" >/dev/null
        fi
    done <"$work/floor-lines"
    rm -rf "$private"
}

run_tool() {
    prepare "$1" "$2"
    # shellcheck disable=SC2046
    PFX_PASSPHRASE=$(secret "$2") seconds "$tool" $(tool_args "$2" "$work/input.elf")
}

run_floor() {
    prepare "$1" "$2"
    PFX_PASSPHRASE=$(secret "$2") seconds replay "$2"
}

# measure <fixture> <sign|verify> <goal>: one line of the table.
measure() {
    local fixture=$1 operation=$2 goal=$3 tool_time floor_time
    record "$fixture" "$operation"
    for _ in $(seq "$repetitions"); do
        local tool_run floor_run
        tool_run=$(run_tool "$fixture" "$operation")
        floor_run=$(run_floor "$fixture" "$operation")
        echo "$tool_run $floor_run"
    done >"$work/times"
    tool_time=$(awk '{ print $1 }' "$work/times" | median)
    floor_time=$(awk '{ print $2 }' "$work/times" | median)
    printf '%-6s %-7s %9.3f s %9.3f s %7.3f %6s %5d/%d\n' "$fixture" "$operation" \
        "$tool_time" "$floor_time" "$(calc "$tool_time / $floor_time")" "$goal" \
        "$(tr -cd '\0' <"$work/lines" | wc -c)" "$(tr -cd '\0' <"$work/floor-lines" | wc -c)"
}

# The tool's own peak resident set, as seen at its last command.
tool_peak_memory() {
    cat >"$work/hwm-shell" <<'EOF'
#!/bin/sh
grep VmHWM "/proc/$PPID/status" >>"$BENCH_HWM_LOG"
exec /bin/sh "$@"
EOF
    chmod +x "$work/hwm-shell"
    prepare large sign
    # shellcheck disable=SC2046
    SHELL=$work/hwm-shell BENCH_HWM_LOG=$work/hwm "$tool" $(tool_args sign "$work/input.elf") \
        >/dev/null
    awk '{ if ($2 > max) max = $2 } END { print max }' "$work/hwm"
}

echo "large: $(stat --printf='%s' "$work/large.elf") bytes, small: $(stat --printf='%s' \
    "$work/small.elf") bytes; $repetitions repetitions, medians"
printf '%-6s %-7s %11s %11s %7s %6s %s\n' file op qvsignelf floor ratio goal "commands (tool/floor)"
# batch <pfx|token>: wall time of signing 200 fresh copies of the small
# program at -P8, in seconds.
batch() {
    local args
    rm -rf "$work/release" && mkdir "$work/release"
    for i in $(seq 200); do cp "$work/small.elf" "$work/release/f$i"; done
    if [ "$1" = token ]; then args="--key $key"; else args="-f $pfx"; fi
    # shellcheck disable=SC2016 # expanded by the shell of xargs
    PFX_PASSPHRASE=$(if [ "$1" = token ]; then echo "$pin"; else echo "$PFX_PASSPHRASE"; fi) \
        BENCH_ARGS=$args BENCH_TOOL=$tool BENCH_TMP=$work/tmp seconds sh -c '
        find "$0" -type f -print0 | xargs -0 -P 8 -n 1 sh -c "
            \"\$BENCH_TOOL\" -s -i \"\$1\" \$BENCH_ARGS -d \"\$BENCH_TMP\" >/dev/null ||
                echo \"NOT SIGNED: \$1\" >&2" sign' "$work/release" 2>"$work/batch-errors"
    if [ -s "$work/batch-errors" ]; then
        cat "$work/batch-errors" >&2
        echo "bench: the $1 batch did not sign every file" >&2
        return 1
    fi
}

if [ "$mode" = batch ]; then
    pfx_time=$(batch pfx)
    token_time=$(batch token)
    printf '200 small files at -P8: .pfx %.2f s, token %.2f s, token / .pfx %.2f (goal 2, aim 1.5)\n' \
        "$pfx_time" "$token_time" "$(calc "$token_time / $pfx_time")"
    exit 0
fi
if [ "$mode" = token ]; then
    measure program token-sign 1.10
    exit 0
fi
if [ "$mode" = small ]; then
    measure small sign 1.10
    measure small verify 1.10
    exit 0
fi
measure large sign 1.05
measure large verify 1.05
measure small sign 1.10
measure small verify 1.10
measure program token-sign 1.10
printf 'qvsignelf peak memory: %d kB (VmHWM of the tool itself, large file)\n' \
    "$(tool_peak_memory)"
