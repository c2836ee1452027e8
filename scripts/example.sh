#!/usr/bin/env bash
# Installs what is missing, builds the library (Release) and runs the example
# programs: every examples/<name>.c as build/release/qe_<name>, or only the
# ones named as arguments (bash scripts/example.sh vector_search).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
names=("$@")
if ((${#names[@]} == 0)); then
  for source in examples/*.c; do names+=("$(basename "$source" .c)"); done
fi
for name in "${names[@]}"; do
  program=build/release/qe_$name
  [[ -x "$program" ]] || { echo "no example named '$name' (examples/$name.c)" >&2; exit 1; }
  echo "== $name"
  "$program"
done
