#!/bin/sh
# A SHELL for qvsignelf that injects a fault: a command line that the extended
# regular expression QV_FAULT_MATCH matches is first appended to the file
# QV_FAULT_RECORD, which tells the test at which step the fault was injected,
# and then the shell code QV_FAULT_ACTION runs (it may end the command with
# exit); every line then runs with /bin/sh.
if printf '%s\n' "$2" | grep -Eq -e "$QV_FAULT_MATCH"; then
    printf '%s\n' "$2" >>"$QV_FAULT_RECORD"
    eval "$QV_FAULT_ACTION"
fi
exec /bin/sh "$@"
