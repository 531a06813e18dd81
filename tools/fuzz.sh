#!/usr/bin/env bash
# Builds every registered fuzz target with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer) in build/fuzz and fuzzes each from its seed corpus
# for a bounded time, several targets at once.
#
#   tools/fuzz.sh [target...]     default: every target in fuzz/CMakeLists.txt
#   FUZZ_SECONDS=N                time per target (default 60)
#   FUZZ_JOBS=N                   targets fuzzed at once (default: the core count)
#
# New inputs go to build/fuzz/corpus/<target>/, never into fuzz/seeds/. An input
# that breaks a target is written to build/fuzz/artifacts/ and the script fails:
# add it to fuzz/seeds/<target>/ with the fix, so the normal build replays it.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET="${FUZZ_SECONDS:-60}"
JOBS="${FUZZ_JOBS:-$(nproc)}"
BUILD=build/fuzz
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKOV_FUZZING=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)"

if [ $# -gt 0 ]; then
  targets=("$@")
else
  mapfile -t targets < <(grep -v '^$' "$BUILD/fuzz/fuzz-targets.txt")
fi
mkdir -p "$BUILD/artifacts" "$BUILD/logs"

fuzz_one() {
  local name=$1 build=$2 seconds=$3
  local corpus="$build/corpus/$name" log="$build/logs/$name.log"
  mkdir -p "$corpus"
  # -timeout: one input taking over 10 s is a hang; -rss_limit_mb bounds memory.
  if ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$build/fuzz/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$build/artifacts/$name-" \
      "$corpus" "fuzz/seeds/$name" >"$log" 2>&1; then
    echo "ok $name"
  else
    echo "FAILED $name"
  fi
}
export -f fuzz_one

echo "fuzz: ${#targets[@]} targets, ${SECONDS_PER_TARGET} s each, ${JOBS} at a time"
results=$(printf '%s\n' "${targets[@]}" | xargs -P "$JOBS" -I{} bash -c 'fuzz_one "$@"' _ {} "$BUILD" "$SECONDS_PER_TARGET")

failed=0
total_runs=0
printf '%-24s %12s %10s %8s  %s\n' target runs exec/s corpus result
for name in "${targets[@]}"; do
  log="$BUILD/logs/$name.log"
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  corpus=$(find "$BUILD/corpus/$name" -type f | wc -l)
  if grep -qx "ok $name" <<<"$results"; then
    result="no fault"
  else
    result="FAULT (log: $log)"
    failed=$((failed + 1))
  fi
  total_runs=$((total_runs + ${runs:-0}))
  printf '%-24s %12s %10s %8s  %s\n' "$name" "${runs:-?}" "${speed:-?}" "$corpus" "$result"
done
echo "fuzz: ${#targets[@]} targets, $total_runs inputs run, $failed with a fault"
if [ "$failed" -ne 0 ]; then
  for name in "${targets[@]}"; do
    grep -qx "ok $name" <<<"$results" && continue
    echo "---- $name"
    grep -E -A30 'ERROR: |==[0-9]+==|runtime error|deadly signal' "$BUILD/logs/$name.log" | head -60 || tail -40 "$BUILD/logs/$name.log"
  done
  exit 1
fi
