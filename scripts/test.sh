#!/usr/bin/env bash
# Builds and runs the whole test suite in both configurations: the default
# (GCC, optimised), followed by the check that a release reproduces, and the
# sanitizer build (Clang, ASan + UBSan, libFuzzer).
# Give preset names as arguments to run only those.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Most cases wait (for a time-stamp server, a pause, the bound after a signal)
# more than they compute: three cases at once for each core keep the cores
# busy. The fuzz runs try a fixed number of inputs, whatever the load.
jobs=$((3 * $(nproc)))

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan)

for preset in "${presets[@]}"; do
  echo "== $preset: configure, build, test"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" -j "$jobs"
  # ctest names the skipped tests; why each was skipped is in its output.
  dir=build
  [ "$preset" = default ] || dir="build/$preset"
  echo "== $preset: why tests were skipped"
  grep -h -A1 -e ': Skipped$' "$dir/Testing/Temporary/LastTest.log" | grep -v -e '^--$' ||
    echo "(none)"
  if [ "$preset" = default ]; then
    echo "== release: reproducible from any folder"
    bash scripts/check-reproducible.sh
  fi
done
