#!/usr/bin/env bash
# Builds the message benchmark (optimised, in its own build folder) and prints
# the parse and serialise throughput of the lite classes beside the same
# schema built for the full runtime, with the lite/full ratio.
# Extra arguments go to the benchmark, e.g. --benchmark_filter=parse.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

build=build/bench-messages
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DQV_WITH_SIGNELF=OFF -DQV_WITH_INSTALLER_LIBS=OFF -DQV_MESSAGES_BENCH=ON >/dev/null
cmake --build "$build" --target qvmessages_bench -j 2

results="$build/messages-bench.json"
"$build/cefclient_messages/bench/qvmessages_bench" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_out="$results" \
  --benchmark_out_format=json "$@" >/dev/null

# Medians of the repetitions, one row per operation, envelope and place.
/usr/bin/python3 - "$results" <<'PY'
import json, sys

rates = {}
for run in json.load(open(sys.argv[1]))["benchmarks"]:
    if run.get("aggregate_name") == "median":
        operation, runtime = run["run_name"].rsplit("/", 1)
        rates.setdefault(operation, {})[runtime] = run["bytes_per_second"] / 1e6

print(f"{'operation/envelope/place':28} {'lite MB/s':>10} {'full MB/s':>10} {'lite/full':>10}")
for operation, by_runtime in rates.items():
    lite, full = by_runtime.get("lite"), by_runtime.get("full")
    ratio = f"{lite / full:10.2f}" if lite and full else f"{'-':>10}"
    print(f"{operation:28} {lite or 0:10.1f} {full or 0:10.1f} {ratio}")
PY
