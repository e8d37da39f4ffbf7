#!/usr/bin/env bash
# Installs a build's three install components, each into a folder of its own,
# as the release archives hold them:
#   <stage>/Runtime      linux64/, the folder the product ships
#   <stage>/Development  headers, CMake and pkg-config packages, schema, manual page
#   <stage>/Symbols      lib/debug/.build-id/xx/yyyy.debug
# Usage: scripts/stage.sh <build folder> <stage folder>
set -euo pipefail
build=$1
stage=$2

rm -rf "$stage"
for component in Runtime Development Symbols; do
  cmake --install "$build" --component "$component" --prefix "$stage/$component" >/dev/null
done
