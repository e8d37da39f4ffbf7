#!/bin/sh
# A SHELL for qvsignelf that injects a fault: before a command line that
# contains the text QV_FAULT_MATCH it runs the shell code QV_FAULT_ACTION
# (which may end the command with exit); every line then runs with /bin/sh.
case "$2" in
*"$QV_FAULT_MATCH"*) eval "$QV_FAULT_ACTION" ;;
esac
exec /bin/sh "$@"
