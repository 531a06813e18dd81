#!/usr/bin/env bash
# Installs what is needed, builds and runs every test: the whole suite under
# AddressSanitizer + UndefinedBehaviorSanitizer, then the multi-threaded stress
# suites under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh system
# The npm test peers install while the first tree builds; its tests need them.
mkdir -p build
bash tools/install-deps.sh npm > build/npm-install.log 2>&1 &
NPM_INSTALL=$!
# Includes only point down the library floors; fail before spending a build on it.
python3 tools/check-layering.py

JOBS=$(nproc)
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"

echo "== marks step: the tests of what destructors leave behind, optimised and without sanitizers"
# The sanitizers keep stores that an optimising compiler drops as dead (the marks
# a destructor writes into its dying object), so the tests that read such marks
# also run as the shipped program is compiled. The tree builds only them and the core.
MARK_TESTS="CriticalSectionTest"
cmake -S . -B build/marks -G Ninja -DCMAKE_BUILD_TYPE=Release -DKOV_TEST_FILES="$MARK_TESTS" > /dev/null
cmake --build build/marks -j "$JOBS"
ctest --test-dir build/marks -R "^(${MARK_TESTS//;/|})$" --output-on-failure --no-tests=error

echo "== address/undefined phase: the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S . -B build/asan -G Ninja -DKOV_SANITIZE=address -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/asan -j "$JOBS"
if ! wait "$NPM_INSTALL"; then
  cat build/npm-install.log >&2
  exit 1
fi
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build/asan -j "$JOBS" --output-on-failure

echo "== fuzz step: every decoder fuzzed for a bounded time (clang libFuzzer)"
# Fuzz every decoder for a bounded time: 10 s each (FUZZ_SECONDS to change it),
# as many at once as there are cores: more at once could stretch one input past
# libFuzzer's 10 s hang limit and report a fault that is not there. Longer runs
# are for tools/fuzz.sh by hand; this step catches what a change breaks.
FUZZ_SECONDS="${FUZZ_SECONDS:-10}"
# The thread tree builds meanwhile at the lowest priority: it takes only what the
# fuzz step leaves idle (its links, its last targets) and the rest after it.
cmake -S . -B build/tsan -G Ninja -DKOV_SANITIZE=thread -DKOV_ONLY_STRESS_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
nice -n 19 cmake --build build/tsan -j "$JOBS" > build/tsan-build.log 2>&1 &
TSAN_BUILD=$!
FUZZ_SECONDS=$FUZZ_SECONDS FUZZ_JOBS=$JOBS bash tools/fuzz.sh

echo "== thread phase: the stress suites under ThreadSanitizer"
if ! wait "$TSAN_BUILD"; then
  cat build/tsan-build.log >&2
  exit 1
fi
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan -j "$JOBS" --output-on-failure -L stress --no-tests=error
