#!/bin/sh
# A SHELL for qvsignelf that injects a fault: a command line that the extended
# regular expression QV_FAULT_MATCH matches is first appended to the file
# QV_FAULT_RECORD, which tells the test at which step the fault was injected,
# and then the shell code QV_FAULT_ACTION runs (it may end the command with
# exit); every line then runs with /bin/sh.
# QV_FAULT_ACTION finds in start_mask the "SigBlk:" line of the signal mask
# that this shell was started with. It is read with built-ins, before the first
# command: dash blocks every signal around each child it starts and clears its
# mask afterwards, so a command that reads the shell's status later sees dash's
# mask, not the one it was given.
# (Some tests run the tool where /proc is not mounted.)
if [ -r /proc/$$/status ]; then
    while IFS= read -r line; do
        case $line in SigBlk:*) start_mask=$line ;; esac
    done </proc/$$/status
fi
if printf '%s\n' "$2" | grep -Eq -e "$QV_FAULT_MATCH"; then
    printf '%s\n' "$2" >>"$QV_FAULT_RECORD"
    eval "$QV_FAULT_ACTION"
fi
exec /bin/sh "$@"
