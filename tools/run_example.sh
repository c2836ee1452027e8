#!/usr/bin/env bash
# Runs an example program with its arguments and passes when it exits with 0
# and its last line of output is "ok".
#
# Usage: run_example.sh PROGRAM [ARGS...]
set -euo pipefail
output=$("$@")
printf '%s\n' "$output"
[[ "$(tail -n1 <<<"$output")" == ok ]] || { echo "the example did not end with ok" >&2; exit 1; }
