#!/usr/bin/env bash
# Runs a command and passes only when it exits with the given status, so that
# a refused import (1) is told apart from a memcheck error (99).
# Usage: expect-exit.sh STATUS COMMAND [ARG...]
want=$1
shift
"$@"
got=$?
if [[ $got -ne $want ]]; then
    echo "exit status $got, expected $want" >&2
    exit 1
fi
