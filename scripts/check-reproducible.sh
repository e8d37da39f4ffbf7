#!/usr/bin/env bash
# Makes the release twice, from two copies of this tree in folders of
# different names and depths, once with the build folder inside the copy and
# once outside it, and checks that the two give the same bytes: the build's
# linux64 folder, the installed components and the archives and the Debian
# package in dist/. Then installs the package in a fresh Debian 12 root and
# uses it there (scripts/check-deb.sh), whose root is made while the releases
# build.
# Usage: scripts/check-reproducible.sh
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The tree as it is checked out, with local changes, without what git ignores.
copy_tree() {
  mkdir -p "$1"
  git ls-files -z --cached --others --exclude-standard |
    tar --create --null --files-from=- --ignore-failed-read -f - | tar --extract -f - -C "$1"
}

first=$work/a
second=$work/another/deeper/folder/qvlinux64-copy
copy_tree "$first"
copy_tree "$second"
# The two releases and the Debian root are made at once, each into a log of
# its own, shown after. The releases' builds run at nice 5, so that they yield
# the cores to what else runs (the test runs of scripts/test.sh); making the
# root, which computes little, is not slowed down with them.
bash scripts/setup.sh
nice -n 5 bash "$first/scripts/release.sh" >"$work/first.log" 2>&1 &
first_release=$!
nice -n 5 bash "$second/scripts/release.sh" "$work/out-of-tree-build" >"$work/second.log" 2>&1 &
second_release=$!
bash scripts/check-deb.sh --prepare >"$work/debian-root.log" 2>&1 &
debian_root=$!
failed=0
wait "$first_release" || failed=1
wait "$second_release" || failed=1
root_failed=0
wait "$debian_root" || root_failed=1
cat "$work/first.log" "$work/second.log" "$work/debian-root.log"
if [ $failed -ne 0 ]; then
  echo "NOT REPRODUCIBLE: a release failed to build"
  exit 1
fi

compare() {
  local what=$1 left=$2 right=$3
  if ! diff --recursive --no-dereference --brief "$left" "$right"; then
    echo "NOT REPRODUCIBLE: $what differs between $left and $right"
    exit 1
  fi
  echo "reproducible: $what, $(find "$left" -type f | wc -l) files"
}
compare "build/linux64" "$first/build/release/linux64" "$work/out-of-tree-build/linux64"
compare "installed components" "$first/build/release/stage" "$work/out-of-tree-build/stage"
compare "dist" "$first/dist" "$second/dist"

[ $root_failed -eq 0 ] || exit 1
bash scripts/check-deb.sh "$first"/dist/qvsignelf_*_amd64.deb
