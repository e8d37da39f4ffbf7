#!/bin/sh
# A SHELL for qvsignelf that records, for every command line it is given, its own
# argument list and that of the program that started it (qvsignelf), then runs
# the line with /bin/sh. The record goes to the file named by QV_SHELL_LOG.
{
    printf 'shell:'
    printf ' %s' "$0" "$@"
    printf '\nparent: '
    tr '\0' ' ' <"/proc/$PPID/cmdline"
    printf '\n'
} >>"$QV_SHELL_LOG"
exec /bin/sh "$@"
