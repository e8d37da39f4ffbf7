#!/usr/bin/env bash
# Benchmark of qvsignelf on an ELF file with 256 MB of section data.
#
#   bash scripts/bench-signelf.sh [<qvsignelf binary>] [<repetitions>]
#
# Measures, median of the repetitions (default 5; the tool and the script take
# turns, and dirty pages are flushed before each timed run, since the runs are
# dominated by file I/O):
#   tool       qvsignelf -s -v (sign, then verify) on a fresh copy of the file;
#   reference  the same command sequence run by a plain shell script
#              (signelf/tests/support/sign-elf-reference.sh); overhead = tool / reference,
#              the goal is at most 1.05;
#   bare       one `openssl dgst -sha512 -sign` of the same file: tool / bare is the
#              cost of the layout's rewrites (objcopy rewrites the whole file at each
#              step, verification writes copies).
# And qvsignelf's own peak memory: the VmHWM line of /proc/<qvsignelf>/status,
# read by a SHELL wrapper at each command the tool starts (the last one is the
# final clean-up). /usr/bin/time would report the largest of the tool and its
# children (objcopy, openssl), which is not the tool's own figure; it is shown too.
set -euo pipefail
cd "$(dirname "$0")/.."

tool=${1:-build/linux64/qvsignelf}
repetitions=${2:-5}
reference=signelf/tests/support/sign-elf-reference.sh
[ -x "$tool" ] || { echo "no qvsignelf at $tool: build first" >&2; exit 1; }
tool=$(realpath "$tool")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP
mkdir "$work/tmp"

# Fixture: a small program plus a 256 MB non-loaded section of random bytes.
bash scripts/make-test-pki.sh "$work/pki"
export PFX_PASSPHRASE
PFX_PASSPHRASE=$(cat "$work/pki/passphrase")
pfx=$work/pki/leaf-rsa2048.pfx
export SSL_CERT_FILE=$work/pki/roots.pem
cc -o "$work/hello" signelf/tests/support/fixtures/hello.c
head -c 256M /dev/urandom >"$work/payload"
objcopy --add-section .payload="$work/payload" --set-section-flags .payload=noload,readonly \
    "$work/hello" "$work/big.elf"
rm "$work/payload"

# seconds <command...>: wall time of one run, in seconds.
seconds() {
    local start end
    sync
    start=$(date +%s.%N)
    "$@" >/dev/null
    end=$(date +%s.%N)
    calc "$end - $start"
}

calc() { awk "BEGIN { print $1 }"; }

median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

run_tool() {
    cp "$work/big.elf" "$work/a.elf"
    seconds "$tool" -s -v -i "$work/a.elf" -f "$pfx" -d "$work/tmp"
}

run_reference() {
    cp "$work/big.elf" "$work/b.elf"
    # shellcheck disable=SC2016 # expanded by the inner shell
    seconds sh -c 'sh "$0" sign "$1" "$2" "$3" && sh "$0" verify "$1" "$2"' \
        "$reference" "$work/b.elf" "$work/tmp" "$pfx"
}

run_bare() {
    openssl pkcs12 -nocerts -in "$pfx" -passin env:PFX_PASSPHRASE -passout env:PFX_PASSPHRASE \
        -out "$work/key.pem" 2>/dev/null
    seconds openssl dgst -sha512 -sign "$work/key.pem" -passin env:PFX_PASSPHRASE \
        -out "$work/sig" "$work/big.elf"
}

# Runs the three measures in turn, one line of times per repetition.
measure_all() {
    for _ in $(seq "$repetitions"); do
        echo "$(run_tool) $(run_reference) $(run_bare)"
    done >"$work/times"
}

# column <n>: median of the n-th measure.
column() { awk -v n="$1" '{ print $n }' "$work/times" | median; }

# The tool's own peak resident set, as seen at its last command.
tool_peak_memory() {
    cat >"$work/shell" <<'EOF'
#!/bin/sh
grep VmHWM "/proc/$PPID/status" >>"$BENCH_HWM_LOG"
exec /bin/sh "$@"
EOF
    chmod +x "$work/shell"
    cp "$work/big.elf" "$work/a.elf"
    SHELL=$work/shell BENCH_HWM_LOG=$work/hwm "$tool" -s -v -i "$work/a.elf" -f "$pfx" \
        -d "$work/tmp" >/dev/null
    awk '{ if ($2 > max) max = $2 } END { print max }' "$work/hwm"
}

whole_run_peak_memory() {
    cp "$work/big.elf" "$work/a.elf"
    /usr/bin/time -v "$tool" -s -v -i "$work/a.elf" -f "$pfx" -d "$work/tmp" 2>&1 >/dev/null |
        sed -n 's/.*Maximum resident set size (kbytes): //p'
}

echo "file: $(stat --printf='%s' "$work/big.elf") bytes, $repetitions repetitions, median"
measure_all
tool_time=$(column 1)
reference_time=$(column 2)
bare_time=$(column 3)
printf 'qvsignelf sign+verify:       %8.2f s\n' "$tool_time"
printf 'plain script sign+verify:    %8.2f s   overhead %.3f (goal <= 1.05)\n' \
    "$reference_time" "$(calc "$tool_time / $reference_time")"
printf 'bare openssl dgst -sign:     %8.2f s   qvsignelf / bare %.1f\n' \
    "$bare_time" "$(calc "$tool_time / $bare_time")"
printf 'qvsignelf peak memory:       %8d kB (VmHWM of the tool itself)\n' "$(tool_peak_memory)"
printf 'largest process of the run:  %8d kB (/usr/bin/time -v, tool or a child)\n' \
    "$(whole_run_peak_memory)"
