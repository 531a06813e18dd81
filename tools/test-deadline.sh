#!/bin/sh
# Runs one test program; if it is still running after SECONDS, prints the stacks
# of its threads (gdb) into its own error output and kills it, so that a hang
# names its place in the test log before CTest's time limit, set a little later,
# would kill it without a word.
#
#   tools/test-deadline.sh SECONDS PROGRAM [ARGUMENTS...]
#
# The program replaces this shell (same process, same input and output), so its
# exit status, the signal it dies of and everything it prints are its own. Only a
# watchdog stays beside it, holding none of its output until the deadline. Plain
# sh, as every test program starts through here: it starts several times faster
# than bash.
set -u
if [ $# -lt 2 ]; then
  echo "usage: $0 SECONDS PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
limit=$1
shift
pid=$$
program=$1

(
  waited=0
  while [ "$waited" -lt "$limit" ]; do
    sleep 1
    kill -0 "$pid" 2> /dev/null || exit 0
    waited=$((waited + 1))
  done
  # Once the program has ended this watchdog is no longer its child: a process
  # given the same number since then is left alone. (The 4th field is the parent.)
  IFS= read -r line < /proc/self/stat || exit 0
  # shellcheck disable=SC2086 # split into fields on purpose
  set -- ${line##*") "}
  [ "$2" = "$pid" ] || exit 0
  exec 2>> "/proc/$pid/fd/2" || exit 0
  name=$(basename "$program")
  echo "== $name still running after $limit s: the stacks of its threads, then it is killed" >&2
  if command -v gdb > /dev/null; then
    timeout 30 gdb -nx -batch -p "$pid" -ex 'set pagination off' -ex 'thread apply all bt' 2>&1 | grep -v '^\[New LWP' >&2
  else
    echo "(gdb is not installed: no stacks)" >&2
  fi
  echo "== $name killed after $limit s" >&2
  kill -KILL "$pid"
) > /dev/null 2>&1 < /dev/null &

exec "$@"
