#!/usr/bin/env bash
# Installs the Debian package as a user does on a fresh machine, and uses it.
# In a minimal Debian 12 root (debootstrap minbase, from the Debian 12 mirror
# that this machine's apt sources name), `apt-get install ./<package>` brings
# in what the package depends on and recommends; the installed qvsignelf then
# lists, signs, lists and verifies a copy of the root's own `true` with a demo
# PKI. Then the recommended packages are purged with all that only they
# needed, and the same runs again on what the package depends on alone.
# The root is made once in a checkout (build/debian12-root) and copied for
# each check, so that a check changes only its copy. Skips, saying why, where
# not run as root or where the mirror cannot be reached.
# Usage: scripts/check-deb.sh <package.deb>    check the package
#        scripts/check-deb.sh --prepare        only make the root
set -euo pipefail
cd "$(dirname "$0")/.."
export LC_ALL=C

cache=$PWD/build/debian12-root

say() { printf 'deb: %s\n' "$*"; }
skip() {
  say "SKIPPED: $*"
  exit 0
}

# The URI of the first Debian 12 source in this machine's apt sources, in
# their one-line form (deb [options] uri suite components) or deb822 form.
debian12_mirror() {
  local file
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk '$1 == "deb" {
      i = 2
      if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == "bookworm") { print $i; exit }
    }' "$file"
  done
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk -v RS= '{
      delete field
      lines = split($0, line, "\n")
      for (j = 1; j <= lines; j++) {
        colon = index(line[j], ":")
        if (line[j] ~ /^#/ || colon == 0) continue
        field[tolower(substr(line[j], 1, colon - 1))] = " " substr(line[j], colon + 1) " "
      }
      if (field["types"] ~ / deb / && field["suites"] ~ / bookworm / && field["enabled"] !~ /no/) {
        split(field["uris"], uri, " ")
        print uri[1]
        exit
      }
    }' "$file"
  done
}

# Skips unless this can make a root from a mirror that answers; sets mirror.
need_root_and_mirror() {
  [ "$(id -u)" -eq 0 ] || skip "not root: debootstrap and chroot need root"
  mirror=$(debian12_mirror | head -n 1)
  [ -n "$mirror" ] || skip "this machine's apt sources name no Debian 12 (bookworm) mirror"
  local release
  release=$(mktemp)
  if ! timeout 60 /usr/lib/apt/apt-helper download-file "$mirror/dists/bookworm/InRelease" "$release" \
    >/dev/null 2>&1; then
    rm -f "$release"
    skip "the Debian 12 mirror of this machine's apt sources cannot be reached"
  fi
  rm -f "$release"
}

# Makes the root once, under a lock, so that checks that run at once share it;
# a root made from another mirror is made again. The mirror is kept as a hash.
prepare_root() {
  mkdir -p build
  exec 9>"$cache.lock"
  flock 9
  local mirror_hash
  mirror_hash=$(printf '%s' "$mirror" | sha256sum | cut -d' ' -f1)
  if [ -f "$cache/mirror.sha256" ] && [ "$(cat "$cache/mirror.sha256")" = "$mirror_hash" ]; then
    return
  fi
  # A debootstrap that was killed leaves its mounts (proc, sys, and bind
  # mounts of the host's /dev/pts and /dev/shm in containers): unmount them,
  # and never remove across a mount point.
  unmount_below "$cache.partial"
  unmount_below "$cache"
  rm -rf --one-file-system "$cache" "$cache.partial"
  say "making a minimal Debian 12 root (debootstrap minbase) in build/debian12-root"
  local started=$SECONDS
  if ! debootstrap --variant=minbase bookworm "$cache.partial/root" "$mirror" \
    >"$cache.log" 2>&1; then
    tail -n 20 "$cache.log"
    say "FAILED: debootstrap could not make the root (build/debian12-root.log)"
    exit 1
  fi
  printf '%s\n' "$mirror_hash" >"$cache.partial/mirror.sha256"
  mv "$cache.partial" "$cache"
  say "made the root in $((SECONDS - started)) s"
}

# Runs a command in the root, as a container starts one: root, with only HOME,
# SHELL and PATH set, and /proc mounted. The mount is made in a mount
# namespace of its own, so that it ends with the command; where there is none
# to have (inside a chroot, whose root is no mount point), it is made here, and
# the removal of the copy undoes it.
in_root() {
  local root=$1
  shift
  local command=(chroot "$root" env -i HOME=/root SHELL=/bin/bash PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@")
  cp /etc/resolv.conf "$root/etc/resolv.conf"
  if unshare --mount true 2>/dev/null; then
    unshare --mount --fork sh -c 'mount -t proc proc "$1/proc" && shift && exec "$@"' sh "$root" "${command[@]}"
  else
    mount -t proc proc "$root/proc"
    "${command[@]}"
  fi
}

# unmount_below <folder>: unmounts what is mounted below the folder, the
# deepest first.
unmount_below() {
  findmnt -rno TARGET | grep -F "$1/" | sort -r | xargs -r -n1 umount -l || true
}

# Removes the copy of the root, once nothing is mounted in it.
remove_copy() {
  unmount_below "$work"
  rm -rf --one-file-system "$work"
}

check_package() {
  local deb=$1 started=$SECONDS
  [ -f "$deb" ] || { echo "check-deb: no package '$deb'" >&2; exit 2; }
  need_root_and_mirror
  prepare_root
  work=$(mktemp -d "$PWD/build/debian12-check.XXXXXX")
  trap remove_copy EXIT
  cp -a "$cache/root" "$work/root"
  mkdir -m 0755 "$work/root/tmp/qv"
  cp "$deb" scripts/check-deb.sh "$work/root/tmp/qv/"
  # The demo PKI is made here, where the tests' tools are.
  bash scripts/make-test-pki.sh "$work/root/tmp/qv/pki"
  chmod -R a+rX "$work/root/tmp/qv"
  say "installing $(basename "$deb") in a copy of the root"
  in_root "$work/root" bash /tmp/qv/check-deb.sh --inside "/tmp/qv/$(basename "$deb")"
  say "PASSED: installed with apt-get and used in a fresh Debian 12 root, in $((SECONDS - started)) s"
}

# In the root: runs a command with its output in a log that is shown when it fails.
quietly() {
  if ! "$@" >/tmp/qv/command.log 2>&1; then
    cat /tmp/qv/command.log
    echo "FAILED: $*"
    exit 1
  fi
}

# In the root: lists, signs, lists and verifies a copy of `true`, which still
# runs, with the demo PKI in pki/.
use_installed_tool() {
  local tool
  for tool in qvsignelf openssl curl objcopy awk; do
    command -v "$tool" >/dev/null || { echo "FAILED: no $tool on PATH"; exit 1; }
  done
  rm -rf sample no-system-certs
  cp /usr/bin/true sample
  local status=0 out
  out=$(qvsignelf --print-certs -i sample 2>&1) || status=$?
  [ "$status" -eq 255 ] && [ "$out" = "No certificates found. Bundle not signed." ] ||
    { echo "FAILED: the unsigned listing said (status $status): $out"; exit 1; }
  PFX_PASSPHRASE=$(cat pki/passphrase) qvsignelf --sign -i sample -f pki/leaf-rsa2048.pfx
  qvsignelf --print-certs -i sample | grep -E '^(        Subject:|All certificates printed)'
  mkdir no-system-certs
  SSL_CERT_FILE=pki/roots.pem SSL_CERT_DIR=no-system-certs qvsignelf --verify -i sample
  ./sample
}

inside_root() {
  local deb=$1
  cd "$(dirname "$deb")"
  export DEBIAN_FRONTEND=noninteractive
  echo "== apt-get install ./$(basename "$deb")"
  quietly apt-get update
  quietly apt-get install -y "./$(basename "$deb")"
  local package
  for package in qvsignelf binutils-multiarch ca-certificates; do
    dpkg-query -W -f='${Status} ${Package} ${Version}\n' "$package" 2>/dev/null |
      sed -n 's/^install ok installed //p' | grep . ||
      { echo "FAILED: $package is not installed"; exit 1; }
  done
  use_installed_tool
  echo "== apt-get purge --auto-remove binutils-multiarch ca-certificates"
  quietly apt-get purge -y --auto-remove binutils-multiarch ca-certificates
  use_installed_tool
}

case ${1:-} in
  --prepare)
    need_root_and_mirror
    prepare_root
    ;;
  --inside) inside_root "$2" ;;
  '' | -*)
    echo "usage: $0 <package.deb> | --prepare" >&2
    exit 2
    ;;
  *) check_package "$1" ;;
esac
