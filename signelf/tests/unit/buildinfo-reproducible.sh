#!/usr/bin/env bash
# Compiles the build information with SOURCE_DATE_EPOCH set and checks that
# the text is the one of that moment, so that a build can be reproduced.
# Usage: buildinfo-reproducible.sh <c++ compiler> <signelf source dir>
set -euo pipefail
cxx=$1
src=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if ! "$cxx" --version | grep -q -i -E '^(g\+\+|c\+\+|gcc)'; then
  echo "SKIPPED: $cxx does not take __DATE__ and __TIME__ from SOURCE_DATE_EPOCH"
  exit 77
fi

printf '#include <iostream>\n#include "BuildInfo.h"\nint main() { std::cout << qvsignelf::buildInformation(); }\n' >"$work/main.cpp"
SOURCE_DATE_EPOCH=1690910704 "$cxx" -std=c++17 -I"$src" "$src/BuildInfo.cpp" "$work/main.cpp" -o "$work/buildinfo"
actual=$("$work/buildinfo")
expected="BT1907ak:Aug  1 2023 17:25:04"
if [ "$actual" != "$expected" ]; then
  echo "expected '$expected', got '$actual'"
  exit 1
fi
echo "build information reproduced: $actual"
