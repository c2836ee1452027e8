#!/usr/bin/env bash
# Installs what is missing, builds the library (Release) and runs the example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DQE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
./build/release/qe_example
