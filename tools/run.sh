#!/usr/bin/env bash
# Installs what is needed, builds an optimised tree and runs the main job.
# Until the server program exists the main job is the benchmark suite: every
# case is printed beside its peer from a well-kept library.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh

JOBS=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=ON
cmake --build build/release -j "$JOBS"
for b in build/release/bench/*Bench; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.05 "$@"
done
