#!/bin/sh
# Runs a test program in a network and mount namespace of its own whose
# resolver asks a name server on 127.0.0.1 (the test runs one there,
# tests/tools/search_list_dns.py) with the search list "a.example b.example",
# one second per try and one try, and whose hosts file names localhost only:
# a single-label name such as "stats" is then found through the search list,
# over real DNS. Only loopback is up in there. The machine's own addresses,
# routes, resolver and hosts files are untouched, and everything the program
# starts runs in there with it. The program is told through
# KOV_TEST_SEARCH_LIST_NAMESPACE, which names the mount namespace made here (as
# /proc/self/ns/mnt reads in there), so that a test rewriting resolv.conf can
# tell it runs in this very namespace.
#
#   tests/tools/search-list-namespace.sh PROGRAM [ARGUMENTS...]
#
# Exits 77 (the test's skip) where the namespace cannot be made (no unshare or
# ip, or no right to them); otherwise the program replaces this shell, in the
# same process, so its status and output are its own (tools/test-deadline.sh
# keeps watching it).
set -u
# shellcheck source=tests/tools/namespace-checks.sh
. "$(dirname "$0")/namespace-checks.sh"
files=$(mktemp -d /tmp/kov-search-list-XXXXXX) || exit 2
printf '127.0.0.1 localhost\n::1 localhost\n' > "$files/hosts"
printf 'nameserver 127.0.0.1\nsearch a.example b.example\noptions timeout:1 attempts:1\n' > "$files/resolv.conf"
printf 'hosts: files dns\n' > "$files/nsswitch.conf"
# The mount namespace is private (unshare's default), so the bound files are
# seen in there only; once bound, their own names are no longer needed.
# shellcheck disable=SC2016 # expanded by the inner shell
exec unshare -n -m sh -c '
  files=$1
  shift
  ready=false
  ip link set lo up && mount --bind "$files/hosts" /etc/hosts && mount --bind "$files/resolv.conf" /etc/resolv.conf &&
    mount --bind "$files/nsswitch.conf" /etc/nsswitch.conf && namespace=$(readlink /proc/self/ns/mnt) && ready=true
  rm -rf "$files"
  if ! $ready; then
    echo "search-list-namespace.sh: the namespace could not be set up: skipped" >&2
    exit 77
  fi
  export KOV_TEST_SEARCH_LIST_NAMESPACE="$namespace"
  exec "$@"
' search-list-namespace.sh "$files" "$@"
