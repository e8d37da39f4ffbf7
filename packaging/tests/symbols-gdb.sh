#!/usr/bin/env bash
# Shows that the installed deliverables carry no debug information, and that
# gdb, pointed at the installed symbols folder, finds it by build ID and
# resolves functions by name to their source files and lines, named relative
# to the source or build folder, never by the folder the tree was built in.
# Usage: symbols-gdb.sh <linux64 folder> <symbols folder>
set -euo pipefail
linux64=$1
symbols=$2

if ! command -v gdb >/dev/null; then
  echo "SKIPPED: gdb is not installed"
  exit 77
fi

# gdb's list of the functions named <function> in <file>, with symbols from
# <folder>, by file and line where it has debug information; its exit status
# says nothing more.
functions_named() {
  gdb -batch -nx -iex "set debug-file-directory $3" -ex "info functions ^$2[(]" "$1" 2>&1 || true
}

failures=0
check() {
  local file=$1 function=$2 source=$3
  local without with
  without=$(functions_named "$linux64/$file" "$function" /nonexistent)
  with=$(functions_named "$linux64/$file" "$function" "$symbols")
  if grep -q '^File ' <<<"$without"; then
    echo "FAIL: $file carries debug information of its own: $without"
    failures=$((failures + 1))
  fi
  if grep -qE "^File [^/:][^:]*$source:\$" <<<"$with" && grep -qE "^[0-9]+:.* $function[(]" <<<"$with"; then
    echo "ok: $file: $function in $source"
  else
    echo "FAIL: $file with $symbols: expected $function in $source, got: $with"
    failures=$((failures + 1))
  fi
}

# file                       function                                  source
check qvsignelf               qvsignelf::signElf                        signelf/flows/SignElf.cpp
check libqvcefclientlibmac.so cefclient_messages::windowMessage::Clear  cefclient_messages/cefclient_messages.pb.cc
check libqvi18n.so            fl::i18n::to_ustring                      platform/src/i18n.cpp
exit $((failures > 0))
