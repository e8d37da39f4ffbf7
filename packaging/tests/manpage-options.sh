#!/usr/bin/env bash
# Keeps the manual page in step with the usage text: every option that
# "qvsignelf --help" lists appears in the page's OPTIONS section, and the
# section names no option that the usage text does not list. Also checks
# that the page formats without a warning, and that its .TH line carries the
# date of the SOURCE_DATE_EPOCH that it was installed with.
# Usage: manpage-options.sh <qvsignelf> <installed qvsignelf.1> <SOURCE_DATE_EPOCH>
set -euo pipefail
program=$1
page=$2
date=$(date -u -d "@$3" +%Y-%m-%d)
export LC_ALL=C

# The first word of each option line of the usage text: "-i,--inputPath".
from_usage=$("$program" --help | sed -n 's/^  \(-[^ ]*\).*/\1/p' | tr ',' '\n' | sort -u)
# Every option word of the OPTIONS section, with roff's \- and font changes undone.
from_page=$(sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$page" | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' |
  grep -oE '(^|[^[:alnum:]-])--?[[:alpha:]][[:alnum:]-]*' | sed 's/^[^-]*//' | sort -u)

status=0
if [ -z "$from_usage" ]; then
  echo "FAIL: no option lines in the output of $program --help"
  status=1
fi
if ! diff <(echo "$from_usage") <(echo "$from_page"); then
  echo "FAIL: options of the usage text (<) and of the manual page (>) differ"
  status=1
fi
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  echo "FAIL: groff warns about $page:"
  echo "$warnings"
  status=1
fi
title=$(head -n 1 "$page")
if [ "$(cut -d '"' -f 2 <<<"$title")" != "$date" ]; then
  echo "FAIL: the page's title line is not dated $date: $title"
  status=1
fi
[ $status -ne 0 ] || echo "ok: $(echo $from_usage | wc -w) options in both"
exit $status
