#!/usr/bin/env bash
# Checks that every include in src/ and ffi/ points down the folder order (or
# stays inside its own folder). Prints each offending file and include and
# exits 1 when one points up or sideways into another folder.
#
# The order, lowest first; folders on one line share a level and may not
# include each other. Keep it in step with the README's Layout table.
set -euo pipefail
cd "$(dirname "$0")/.."

LEVELS=(
  "sys"
  "quant"
  "kernels"
  "segment"
  "wal manifest"
  "scan"
  "graph"
  "fts"
  "lifecycle"
  "store"
  "query"
  "tier"
  "epoch"
  "namespace"
  "ffi"
)

declare -A level
for i in "${!LEVELS[@]}"; do
  for folder in ${LEVELS[$i]}; do level[$folder]=$i; done
done

# Sets `folder` to the folder a file under src/ or ffi/ belongs to: its first
# directory below src/ (src/quant/bits4/x.h is in quant), or ffi.
folder_of() {
  case "$1" in
    ffi/*) folder=ffi ;;
    src/*) folder=${1#src/}; folder=${folder%%/*} ;;
    *) folder=$1 ;;
  esac
}

failures=0
report() {
  echo "$1" >&2
  failures=$((failures + 1))
}

# One grep for every quoted include ("file:line:#include \"x\""), then only
# shell builtins per line: the tree has thousands of includes.
while IFS= read -r line; do
  file=${line%%:*}
  include=${line#*\"}
  include=${include%%\"*}
  folder_of "$file"
  from=$folder
  if [[ -z "${level[$from]+set}" ]]; then
    report "$file: folder '$from' is not in the folder order (tools/check_includes.sh)"
    continue
  fi
  # The compiler looks beside the file first, then in src/ and ffi/.
  if [[ -f "${file%/*}/$include" ]]; then
    target="${file%/*}/$include"
    [[ "$include" == *../* ]] && target=$(realpath --relative-to=. "$target")
  elif [[ -f "src/$include" ]]; then
    target="src/$include"
  elif [[ -f "ffi/$include" ]]; then
    target="ffi/$include"
  else
    report "$file: #include \"$include\" names no file in src/ or ffi/"
    continue
  fi
  folder_of "$target"
  to=$folder
  [[ "$to" == "$from" ]] && continue
  if [[ -z "${level[$to]+set}" ]]; then
    report "$file: #include \"$include\" reaches '$to', which is not in the folder order"
  elif (( level[$to] >= level[$from] )); then
    report "$file: #include \"$include\" points up ($from -> $to)"
  fi
done < <(find src ffi -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) -print0 | sort -z |
         xargs -0 grep -H -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' || true)

if (( failures > 0 )); then
  echo "check_includes: $failures include(s) against the folder order" >&2
  exit 1
fi
echo "check_includes: every include points down the folder order"
