#!/usr/bin/env bash
# Installs the Debian packages that the build, the demo and the tests need.
# Does nothing when they are all present; runs one apt-get update otherwise.
set -euo pipefail

packages=(
  cmake ninja-build g++ clang libclang-rt-14-dev lld pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  protobuf-compiler libprotobuf-dev python3 python3-protobuf
  openssl binutils curl coreutils diffutils grep sed time libcap2-bin util-linux bsdutils
  # objcopy for every architecture, so that qvsignelf signs what a release ships;
  # an aarch64 cross compiler and user-mode qemu, so that the tests sign and run one.
  binutils-multiarch gcc-aarch64-linux-gnu libc6-dev-arm64-cross qemu-user
  # Go's linker, whose programs end their data segment in zeros that objcopy cuts,
  # and Rust's compiler, whose programs the tests sign and run as well.
  golang-go rustc
  gdb groff-base git tar gzip
  # Keys on tokens: openssl's PKCS#11 engine, p11-kit's proxy module, opensc's and
  # GnuTLS's PKCS#11 tools, and SoftHSM2, the token of the tests.
  libengine-pkcs11-openssl p11-kit opensc gnutls-bin softhsm2
  # curl's CA bundle: without it, curl fails every https exchange before it
  # has judged the server's certificate.
  ca-certificates
  # The Debian package of the release: dpkg-shlibdeps for its library
  # dependencies, and a minimal Debian 12 root in which its check installs it.
  dpkg-dev debootstrap debian-archive-keyring
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
