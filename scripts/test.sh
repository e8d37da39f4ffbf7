#!/usr/bin/env bash
# Builds and runs the whole test suite in both configurations, the default
# (GCC, optimised) and the sanitizer build (Clang, ASan + UBSan, libFuzzer),
# and checks that a release reproduces and that its Debian package installs
# and works in a fresh Debian 12 root. The three run side by side, each into
# a log of its own (build/test-<name>.log); the logs are shown in turn, each
# once its step has ended, and the run fails when any step fails.
# Give preset names as arguments to run only those (the release check comes
# with the default preset).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

# Most cases wait (for a time-stamp server, a pause, the bound after a signal)
# more than they compute: two cases at once for each core, in each of the two
# test runs, keep the cores busy. The fuzz runs try a fixed number of inputs,
# whatever the load.
jobs=$((2 * $(nproc)))

presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan)

# test_preset <preset>: configures, builds and tests one configuration.
test_preset() {
  local preset=$1 dir=build
  [ "$preset" = default ] || dir="build/$preset"
  echo "== $preset: configure, build, test"
  cmake --preset "$preset"
  cmake --build --preset "$preset" -j "$(nproc)"
  ctest --preset "$preset" -j "$jobs"
  # ctest names the skipped tests; why each was skipped is in its output.
  echo "== $preset: why tests were skipped"
  grep -h -A1 -e ': Skipped$' "$dir/Testing/Temporary/LastTest.log" | grep -v -e '^--$' ||
    echo "(none)"
}

# The release check waits for no test: its two release builds yield the cores
# to the two test runs (scripts/check-reproducible.sh runs them at nice 5), and
# it still ends before them.
check_release() {
  echo "== release: reproducible from any folder"
  bash scripts/check-reproducible.sh
}

steps=()
names=()
for preset in "${presets[@]}"; do
  steps+=("test_preset $preset")
  names+=("$preset")
  if [ "$preset" = default ]; then
    steps+=(check_release)
    names+=(release)
  fi
done

# Each step runs in a process group of its own (job control), so that a run
# that is interrupted or ended ends every step with all that it started.
end_steps() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
}
trap 'end_steps; exit 130' INT
trap 'end_steps; exit 143' TERM
trap end_steps EXIT

mkdir -p build
pids=()
set -m
for i in "${!steps[@]}"; do
  ${steps[$i]} </dev/null >"build/test-${names[$i]}.log" 2>&1 &
  pids+=($!)
done
set +m

failed=()
for i in "${!steps[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  cat "build/test-${names[$i]}.log"
  if [ $status -ne 0 ]; then
    failed+=("${names[$i]}")
    echo "== ${names[$i]}: FAILED (exit status $status)"
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "== failed: ${failed[*]}"
  exit 1
fi
