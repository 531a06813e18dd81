#!/usr/bin/env bash
# The benchmark report: builds the optimised tree, runs every bench/<Facility>Bench
# program with repetitions, and prints one table per facility, each case of ours
# beside its peers with the ratio of the medians and its spread, then the machine
# line. About two minutes by default, half of them the tick relay's game.
#
#   bash tools/bench.sh                        every facility
#   bash tools/bench.sh FastHashMap KovString  only these facilities (program name without "Bench")
#   bash tools/bench.sh --full                 also the slow large sizes (10^6 keys, 64 MiB copies)
#   bash tools/bench.sh --repetitions 9        more repetitions for a tighter spread (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."

usage() { sed -n '2,11s/^# \{0,1\}//p' "$0"; }

REPETITIONS=5
FULL=0
FILTERS=()
while [ $# -gt 0 ]; do
  case "$1" in
    --full) FULL=1 ;;
    --repetitions) REPETITIONS="${2:?--repetitions needs a number}"; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "unknown option: $1" >&2; usage >&2; exit 2 ;;
    *) FILTERS+=("$1") ;;
  esac
  shift
done
case "$REPETITIONS" in ''|*[!0-9]*|0) echo "--repetitions needs a positive number" >&2; exit 2 ;; esac

BUILD=build/release
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_BUILD_TESTS=OFF -DKOV_BUILD_BENCH=ON >/dev/null
fi
echo "building the benchmarks (Release) ..." >&2
if ! cmake --build "$BUILD" -j "${KOV_BUILD_JOBS:-$(nproc)}" >/tmp/kov-bench-build.$$ 2>&1; then
  cat /tmp/kov-bench-build.$$ >&2
  rm -f /tmp/kov-bench-build.$$
  exit 1
fi
rm -f /tmp/kov-bench-build.$$

# Every program the build made, so a new bench/<Facility>Bench.cpp shows up without editing this script.
PROGRAMS=()
for program in "$BUILD"/bench/*Bench; do
  [ -x "$program" ] || continue
  facility=$(basename "$program" Bench)
  if [ ${#FILTERS[@]} -gt 0 ]; then
    wanted=0
    for f in "${FILTERS[@]}"; do
      [ "${f,,}" = "${facility,,}" ] || [ "${f,,}" = "${facility,,}bench" ] && wanted=1
    done
    [ $wanted = 1 ] || continue
  fi
  PROGRAMS+=("$program")
done
if [ ${#PROGRAMS[@]} -eq 0 ]; then
  echo "no benchmark program matches: ${FILTERS[*]}" >&2
  echo "facilities: $(for p in "$BUILD"/bench/*Bench; do basename "$p" Bench; done | tr '\n' ' ')" >&2
  exit 2
fi

OUT=$(mktemp -d)
trap 'rm -rf "$OUT"' EXIT
export KOV_BENCH_FULL=$FULL
LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
START=$SECONDS
FAILED=0
for program in "${PROGRAMS[@]}"; do
  name=$(basename "$program")
  printf 'running %s ... ' "$name" >&2
  began=$SECONDS
  # Repetitions run in random interleaving, so a burst of load on the machine falls
  # on ours and the peers alike rather than on one whole case.
  if ! "$program" --benchmark_repetitions="$REPETITIONS" --benchmark_enable_random_interleaving=true \
      --benchmark_min_time=0.01 --benchmark_out="$OUT/$name.json" --benchmark_out_format=json \
      >/dev/null 2>"$OUT/$name.err"; then
    echo "failed:" >&2
    # The distribution's benchmark library reports its own build as DEBUG: not ours (see below).
    grep -v 'Library was built as DEBUG' "$OUT/$name.err" >&2 || true
    FAILED=1
  fi
  echo "$((SECONDS - began)) s" >&2
done
LOAD_END=$(cut -d' ' -f1-3 /proc/loadavg)

JSONS=()
for program in "${PROGRAMS[@]}"; do
  JSONS+=("$OUT/$(basename "$program").json")
done
python3 tools/bench_report.py --load-start "$LOAD_START" --load-end "$LOAD_END" \
  --repetitions "$REPETITIONS" --seconds "$((SECONDS - START))" "${JSONS[@]}"
echo "(Google Benchmark's \"Library was built as DEBUG\" warning is left out: it describes Debian's" \
  "build of the benchmark library itself, not this project's code, which is built as Release.)"
exit $FAILED
