#!/bin/sh
# Runs one test program under CTest's time limit; if it is still running MARGIN
# seconds before that limit, prints the stacks of its threads (gdb) into its own
# error output and kills it, so that a hang names its place in the test log before
# CTest would kill it without a word.
#
#   tools/test-deadline.sh LIMIT PROGRAM [ARGUMENTS...]
#
# LIMIT is CTest's time limit in whole seconds, above the margin and at most a
# day; anything else is refused before the program runs (a limit misread as 0
# would have it killed at once).
#
# The program replaces this shell (same process, same input and output), so its
# exit status, the signal it dies of and everything it prints are its own. Only a
# watchdog stays beside it, holding none of its output until the deadline. Plain
# sh, as every test program starts through here: it starts several times faster
# than bash.
set -u
# gdb's time (at most 20 s) and the kill, before CTest's own.
margin=30
most=86400
if [ $# -lt 2 ]; then
  echo "usage: $0 LIMIT PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
limit=$1
shift
# Digits only, no leading zero (sh arithmetic reads it as octal), and few enough
# for the comparisons below.
case $limit in
  '' | *[!0-9]* | 0* | ??????*) valid=false ;;
  *) valid=true ;;
esac
if ! $valid || [ "$limit" -le "$margin" ] || [ "$limit" -gt "$most" ]; then
  echo "$0: the limit must be whole seconds from $((margin + 1)) to $most (CTest's time limit), not '$limit'" >&2
  exit 2
fi
deadline=$((limit - margin))
pid=$$
program=$1

(
  # Whether the program is still this watchdog's parent. Once it has ended the
  # watchdog is handed to another process, so a process given the same number
  # since is never taken for it. (The 4th field of /proc/self/stat is the parent.)
  ours() {
    IFS= read -r line < /proc/self/stat || return 1
    # shellcheck disable=SC2086 # split into fields on purpose
    set -- ${line##*") "}
    [ "$2" = "$pid" ]
  }
  waited=0
  while [ "$waited" -lt "$deadline" ]; do
    sleep 1
    ours || exit 0
    waited=$((waited + 1))
  done
  exec 2>> "/proc/$pid/fd/2" || exit 0
  name=$(basename "$program")
  echo "== $name still running after $deadline s: the stacks of its threads, then it is killed" >&2
  if command -v gdb > /dev/null; then
    timeout 20 gdb -nx -batch -p "$pid" -ex 'set pagination off' -ex 'thread apply all bt' 2>&1 | grep -v '^\[New LWP' >&2
  else
    echo "(gdb is not installed: no stacks)" >&2
  fi
  # The stacks took a while: the program may have ended meanwhile.
  if ! ours; then
    echo "== $name ended while its stacks were taken: not killed" >&2
    exit 0
  fi
  echo "== $name killed after $deadline s" >&2
  kill -KILL "$pid"
) > /dev/null 2>&1 < /dev/null &

exec "$@"
