#!/usr/bin/env bash
# Builds the library and tests under ThreadSanitizer and runs the tests that
# exercise threads: the query pool, read views pinned while writers publish,
# closes racing queries, and the other concurrency tests. Any report fails.
# Not part of CI (it would not fit the time budget next to the ASan run).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/qe-ccache}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}"
jobs="${QE_JOBS:-$(nproc)}"
cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DQE_TSAN=ON -DQE_BUILD_EXAMPLES=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target test_query test_store test_segment test_graph test_sys test_fts test_ffi
build/tsan/tests/test_query --gtest_filter='QueryPool*:ConcurrentReads*'
build/tsan/tests/test_store --gtest_filter='*Close*:*Concurrent*:*Pinned*:*During*:*Drop*:PreparedBatch*-*ThousandWrites*'
build/tsan/tests/test_segment --gtest_filter='*Concurrent*'
build/tsan/tests/test_graph --gtest_filter='GraphScratchPool*'
build/tsan/tests/test_sys --gtest_filter='*Poison*:ChunksAhead*'
build/tsan/tests/test_fts --gtest_filter='*OtherThreads*:PersistentVector*'
build/tsan/tests/test_ffi --gtest_filter='Concurrent*'
# Host threads on one handle through the C interface, then a close among them.
cmake --build build/tsan -j"$jobs" --target qe
g++ -std=c++20 -O1 -g -fsanitize=thread -Iffi tools/host_concurrency_probe.cpp -o build/tsan/host_concurrency_probe \
  -Lbuild/tsan -lqe -Wl,-rpath,"$PWD/build/tsan" -lpthread
probe_dir=$(mktemp -d)
trap 'rm -rf "$probe_dir"' EXIT
build/tsan/host_concurrency_probe "$probe_dir/store" "${QE_PROBE_SECONDS:-30}" 1
