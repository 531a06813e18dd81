#!/bin/sh
# Runs a test program in a network and mount namespace of its own whose only
# address besides loopback is IPv6 (fd00::1 on a veth pair) and whose
# /etc/hosts names localhost 127.0.0.1 alone: there the system's resolver,
# asked only for the address families the machine has configured, finds no
# address for localhost. The machine's own addresses, routes and hosts file are
# untouched, and everything the program starts runs in there with it. The
# program is told through KOV_TEST_IPV6_ONLY_NAMESPACE=1.
#
#   tests/tools/ipv6-only-namespace.sh PROGRAM [ARGUMENTS...]
#
# Exits 77 (the test's skip) where the namespace cannot be made (no unshare or
# ip, or no right to them); otherwise the program replaces this shell, in the
# same process, so its status and output are its own (tools/test-deadline.sh
# keeps watching it).
set -u
# shellcheck source=tests/tools/namespace-checks.sh
. "$(dirname "$0")/namespace-checks.sh"
hosts=$(mktemp /tmp/kov-hosts-XXXXXX) || exit 2
echo "127.0.0.1 localhost" > "$hosts"
# The mount namespace is private (unshare's default), so the bound hosts file is
# seen in there only; once bound, its own name is no longer needed.
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare -n -m sh -c '
  hosts=$1
  shift
  ready=false
  ip link set lo up && ip link add v0 type veth peer name v1 && ip -6 addr add fd00::1/64 dev v0 && mount --bind "$hosts" /etc/hosts && ready=true
  rm -f "$hosts"
  if ! $ready; then
    echo "ipv6-only-namespace.sh: the namespace could not be set up: skipped" >&2
    exit 77
  fi
  export KOV_TEST_IPV6_ONLY_NAMESPACE=1
  exec "$@"
' ipv6-only-namespace.sh "$hosts" "$@"
