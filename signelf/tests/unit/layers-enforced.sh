#!/usr/bin/env bash
# Checks that each layer of qvsignelf sees its own headers and none of the
# layers above it, by preprocessing an include of each with the layer's own
# include path.
# Usage: layers-enforced.sh <c++ compiler>
#          <layer>=<include dirs, ':'-separated>=<own header>=<a header of each layer above, ','-separated> ...
set -euo pipefail
cxx=$1
shift
failures=0
for layer_case in "$@"; do
  IFS='=' read -r layer dirs own above <<<"$layer_case"
  flags=()
  IFS=':' read -r -a include_dirs <<<"$dirs"
  for dir in "${include_dirs[@]}"; do flags+=("-I$dir"); done
  sees() { printf '#include "%s"\n' "$1" | "$cxx" -std=c++17 "${flags[@]}" -x c++ -E - >/dev/null 2>&1; }
  if sees "$own"; then
    echo "ok: $layer sees its own $own"
  else
    echo "FAIL: $layer does not see its own $own"
    failures=$((failures + 1))
  fi
  IFS=',' read -r -a higher <<<"$above"
  for header in "${higher[@]}"; do
    if sees "$header"; then
      echo "FAIL: $layer sees $header of a layer above it"
      failures=$((failures + 1))
    fi
  done
done
exit $((failures > 0))
