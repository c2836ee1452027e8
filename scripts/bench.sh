#!/usr/bin/env bash
# Builds the benchmarks in Release and runs the ones named (all by default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DQE_BUILD_TESTS=OFF -DQE_BUILD_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)"
for b in build/bench/bench/bench_*; do
  if (($# == 0)) || [[ " $* " == *" $(basename "$b" | sed 's/^bench_//') "* ]]; then
    echo "== $b"; "$b"
  fi
done
