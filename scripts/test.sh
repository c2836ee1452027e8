#!/usr/bin/env bash
# Installs what is missing, builds every test under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs them all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash tools/check_includes.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/qe-ccache}"
# Paths relative to the checkout's parent, so a clone elsewhere (CI) reuses
# the objects an earlier build cached.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd .. && pwd)}"
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# -O1: the sanitized tests run about twice as fast as at -O0, which keeps a
# cold CI run on two cores inside its time budget.
# -g1: line tables and inlined-call records only. Sanitizer reports keep every
# frame with its function, file and line (inlined frames included); only
# local-variable descriptions for a debugger go. Full -g spends about half of
# each unit's compile time writing those descriptions (the error variants and
# standard templates every unit instantiates), and makes the links slower.
# Unity units: a cold two-core build takes about half an hour instead of two
# hours (each sanitized unit spends most of its time on the shared headers).
cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g1 -O1" \
      -DCMAKE_CXX_FLAGS_DEBUG="-g1 -O1" -DQE_SANITIZE=ON -DQE_WERROR=ON -DQE_UNITY_BUILD=ON >/dev/null
cmake --build build/asan -j"$(nproc)"
ctest --test-dir build/asan -j"$(nproc)" --output-on-failure --timeout 600
