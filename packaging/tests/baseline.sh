#!/usr/bin/env bash
# Measures the oldest glibc and libstdc++ that a linux64 folder needs, the
# highest GLIBC_, GLIBCXX_ and CXXABI_ symbol versions that its files
# require, and checks them against the baseline that docs/release.md states, so
# that a change which raises it cannot pass unnoticed.
# Usage: baseline.sh <linux64 folder> <docs/release.md>
set -euo pipefail
linux64=$1
document=$2
export LC_ALL=C

# Every version that a file of the folder requires, one a line.
required_versions() {
  local file
  for file in "$linux64"/*; do
    if [ -f "$file" ] && [ ! -L "$file" ]; then
      readelf --version-info --wide "$file" | sed -n 's/.*Name: \([A-Z]*_[0-9.]*\) .*/\1/p'
    fi
  done
}

# The highest of each family, one a line.
measured=$(required_versions | grep -E '^(GLIBC|GLIBCXX|CXXABI)_' | sort -u -V |
  awk -F_ '{ highest[$1] = $0 } END { for (family in highest) print highest[family] }' | sort)
# The document names each as `FAMILY_x.y`.
stated=$(grep -oE '`(GLIBC|GLIBCXX|CXXABI)_[0-9.]+`' "$document" | tr -d '`' | sort -u || true)

echo "measured: $(echo $measured)"
echo "stated:   $(echo $stated)"
if [ "$measured" != "$stated" ]; then
  echo "FAIL: the folder's baseline is not the one docs/release.md states; if a change"
  echo "raised it on purpose, say so in its baseline section"
  exit 1
fi
