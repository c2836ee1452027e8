#!/usr/bin/env bash
# Checks that the C interface, the built library and the README agree: the
# functions qe.h declares are exactly the qe_ symbols the library exports, and
# the README's table of exports lists each of them once under a heading (and
# an opening paragraph) that gives their number.
#
# Usage: check_exports.sh LIBRARY SOURCE_DIR
set -euo pipefail
library=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

grep -oE '^QE_API [^(]*\bqe_[a-z0-9_]+\(' "$source/ffi/qe.h" | grep -oE 'qe_[a-z0-9_]+\($' | tr -d '(' |
  sort >"$work/declared"
nm -D --defined-only "$library" | awk '$2 == "T" && $3 ~ /^qe_/ { print $3 }' | sort >"$work/exported"
# The table runs from "## The N exports" to the next heading.
awk '/^## The [0-9]+ exports$/ { inside = 1; next } /^## / { inside = 0 } inside && /^\| /' "$source/README.md" |
  grep -oE '`qe_[a-z0-9_]+`' | tr -d '`' | sort >"$work/documented"

status=0
report() { echo "$1" >&2; status=1; }
count=$(wc -l <"$work/declared")
((count > 0)) || report "qe.h declares no exports"
[[ -z "$(uniq -d "$work/declared")" ]] || report "declared twice in qe.h: $(uniq -d "$work/declared" | xargs)"
diff <(sort -u "$work/declared") "$work/exported" >"$work/diff" ||
  report "qe.h declarations (<) and library exports (>) differ:"$'\n'"$(cat "$work/diff")"
[[ -z "$(uniq -d "$work/documented")" ]] ||
  report "listed more than once in the README table: $(uniq -d "$work/documented" | xargs)"
diff <(sort -u "$work/declared") <(sort -u "$work/documented") >"$work/diff" ||
  report "qe.h declarations (<) and the README table (>) differ:"$'\n'"$(cat "$work/diff")"
grep -q "^## The $count exports\$" "$source/README.md" || report "the README's table heading does not say $count exports"
tr '\n' ' ' <"$source/README.md" | grep -q "interface of $count functions" ||
  report "the README's opening does not say \"interface of $count functions\""
((status == 0)) && echo "$count exports: declared, exported and documented once each"
exit "$status"
