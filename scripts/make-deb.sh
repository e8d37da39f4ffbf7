#!/usr/bin/env bash
# Makes the Debian package of qvsignelf from a staged release: the program
# from the Runtime component, the manual page from the Development component,
# and the README and docs/ of this tree, as qvsignelf_<version>_amd64.deb in
# <output folder>. The same stage gives the same bytes, given the same
# SOURCE_DATE_EPOCH: every time is the source date, every owner root, every
# mode set here, and gzip writes no name or time.
# Usage: scripts/make-deb.sh <stage folder> <version> <output folder>
set -euo pipefail
stage=$(realpath "$1")
version=$2
output=$(realpath -m "$3")
cd "$(dirname "$0")/.."
export LC_ALL=C
: "${SOURCE_DATE_EPOCH:?make-deb: set SOURCE_DATE_EPOCH}"

package=qvsignelf
maintainer="qvlinux64 release engineering <release@qvlinux64.invalid>"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
doc=$root/usr/share/doc/$package

install -D -m 0755 "$stage/Runtime/linux64/qvsignelf" "$root/usr/bin/qvsignelf"
install -d -m 0755 "$root/usr/share/man/man1"
gzip -9 -n -c "$stage/Development/share/man/man1/qvsignelf.1" >"$root/usr/share/man/man1/qvsignelf.1.gz"
install -D -m 0644 README.md "$doc/README.md"
if [ -d docs ]; then
  find docs -type f -print0 | sort -z |
    while IFS= read -r -d '' file; do install -D -m 0644 "$file" "$doc/$file"; done
fi
{
  printf '%s (%s) stable; urgency=medium\n\n' "$package" "$version"
  printf '  * Release %s.\n\n' "$version"
  printf ' -- %s  %s\n' "$maintainer" "$(date -u -R -d "@$SOURCE_DATE_EPOCH")"
} | gzip -9 -n >"$doc/changelog.gz"
find "$root" -type d -exec chmod 0755 {} +
find "$root/usr/share" -type f -exec chmod 0644 {} +

# The C and C++ runtime that the program links, with the versions that its
# symbols need, as dpkg-shlibdeps reads them from the system's libraries.
install -d -m 0755 "$root/DEBIAN" "$work/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: amd64\n' "$package" "$package" >"$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O root/usr/bin/qvsignelf | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "make-deb: dpkg-shlibdeps found no libraries" >&2; exit 1; }

# Installed-Size as dpkg-gencontrol counts it: each file in KiB, rounded up,
# and one for each other entry.
installed_size=$(find "$root/usr" -printf '%y %s\n' |
  awk '$1 == "f" { total += int(($2 + 1023) / 1024); next } { total += 1 } END { print total }')

# openssl, curl and objcopy are what the program drives; awk reads their
# texts; the shell, sed, grep, cmp and coreutils are Essential. Other
# architectures' ELF files need binutils-multiarch's objcopy, https time-stamp
# servers need curl's CA bundle, and keys on a token need the PKCS#11 engine
# and p11-kit's proxy, with p11tool and pkcs11-tool to find the token's objects.
cat >"$root/DEBIAN/control" <<EOF
Package: $package
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $installed_size
Depends: $shlibs, openssl (>= 3), curl, binutils, mawk | awk
Recommends: binutils-multiarch, ca-certificates
Suggests: libengine-pkcs11-openssl, p11-kit, gnutls-bin, opensc
Section: utils
Priority: optional
Description: sign ELF files, verify their signatures and list their certificates
 qvsignelf embeds a signer certificate, its CA certificates, a SHA-512
 signature and, optionally, an RFC 3161 time-stamp into an ELF file as
 sections of their own, verifies the signature against openssl's trust
 store, and lists the embedded certificates. It edits and reads the file
 through objcopy, and signs, verifies and stamps through openssl and curl.
 The signing key comes from a PKCS #12 file or from a token (PKCS#11).
EOF
chmod 0644 "$root/DEBIAN/control"

find "$root" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
mkdir -p "$output"
deb=$output/${package}_${version}_amd64.deb
dpkg-deb --root-owner-group -Zxz --threads-max=1 --build "$root" "$deb" >/dev/null
echo "$deb"
