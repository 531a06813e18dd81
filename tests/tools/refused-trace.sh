#!/bin/sh
# Runs a test program where no debugger may attach: PRELOAD (the library of
# tests/TestSupport/preload/RefusedTrace.c) refuses every ptrace attach, as
# Yama's ptrace_scope or a container's profile does. Passes only when the
# program exits 0 and said that the attach was refused, so a preload that did
# not take cannot pass for one that did.
#
#   tests/tools/refused-trace.sh PRELOAD PROGRAM [ARGUMENTS...]
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 PRELOAD PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
preload=$1
shift
out=$(mktemp /tmp/kov-refused-trace-XXXXXX) || exit 2
trap 'rm -f "$out"' EXIT
# The sanitizer's runtime no longer comes first among the libraries: told not to mind.
LD_PRELOAD="$preload" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$@" > "$out" 2>&1
status=$?
cat "$out"
if [ "$status" -ne 0 ]; then
  echo "refused-trace.sh: the program exited $status" >&2
  exit 1
fi
if ! grep -q "refuses the attach" "$out"; then
  echo "refused-trace.sh: the program never said the attach was refused: the preload did not take" >&2
  exit 1
fi
