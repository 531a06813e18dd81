# The checks both namespace wrappers make before anything else, sourced by them:
# a usage error exits 2; where no network and mount namespace can be made (no
# unshare or ip, or no right to them) the test is skipped (exit 77).
if [ $# -lt 1 ]; then
  echo "usage: $0 PROGRAM [ARGUMENTS...]" >&2
  exit 2
fi
if ! command -v unshare > /dev/null || ! command -v ip > /dev/null; then
  echo "$0: unshare or ip is not installed: skipped" >&2
  exit 77
fi
if ! unshare -n -m true 2> /dev/null; then
  echo "$0: no network and mount namespace may be made here: skipped" >&2
  exit 77
fi
