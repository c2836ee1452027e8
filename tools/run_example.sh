#!/usr/bin/env bash
# Runs an example program with its arguments and passes when it exits with 0
# and its last line of output is "ok".
#
# Usage: run_example.sh PROGRAM [ARGS...]
set -uo pipefail
output=$("$@")
status=$?
printf '%s\n' "$output"
((status == 0)) || { echo "the example exited with status $status" >&2; exit 1; }
[[ "$(tail -n1 <<<"$output")" == ok ]] || { echo "the example did not end with ok" >&2; exit 1; }
