#!/usr/bin/env bash
# Makes a release in dist/: the linux64 runtime, the SDK and the symbols as
# archives, qvsignelf as a Debian package, and their SHA256SUMS. One commit gives the same bytes from any
# folder, given the same SOURCE_DATE_EPOCH (by default the time of the last
# commit); scripts/check-reproducible.sh shows it.
# Usage: scripts/release.sh [build folder]    (default build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

bash scripts/setup.sh

if git rev-parse --git-dir >/dev/null 2>&1; then
  : "${SOURCE_DATE_EPOCH:=$(git log -1 --format=%ct)}"
  if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
    echo "release: warning: the working tree has changes, so this is not a release of a commit"
  fi
elif [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  echo "release: not a git checkout: set SOURCE_DATE_EPOCH" >&2
  exit 1
fi
export SOURCE_DATE_EPOCH

build=${1:-build/release}
echo "== release: build in $build, SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
# From scratch: the build date comes from SOURCE_DATE_EPOCH, which the
# build's own dependencies do not track.
cmake --preset release --fresh -B "$build" >/dev/null
cmake --build "$build" --clean-first -j "$(nproc)"
bash scripts/stage.sh "$build" "$build/stage"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")

# Sorted entries, owner root, modes from the file type alone, every time the
# source date, and no name or time in the gzip header.
archive() {
  local name=$1 folder=$2
  local entries
  mapfile -t entries < <(ls -A "$folder")
  tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mode=u=rwX,go=rX --mtime="@$SOURCE_DATE_EPOCH" -C "$folder" "${entries[@]}" |
    gzip -9 -n >"dist/$name"
}

rm -rf dist
mkdir dist
archive "qvlinux64-$version-linux64.tar.gz" "$build/stage/Runtime"
archive "qvlinux64-$version-sdk.tar.gz" "$build/stage/Development"
archive "qvlinux64-$version-symbols.tar.gz" "$build/stage/Symbols"
bash scripts/make-deb.sh "$build/stage" "$version" dist >/dev/null
(cd dist && sha256sum -- *.tar.gz *.deb >SHA256SUMS)
cat dist/SHA256SUMS
