#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run repeatedly; skips apt and npm when everything is present.
#
#   tools/install-deps.sh          both
#   tools/install-deps.sh system   only the Debian packages
#   tools/install-deps.sh npm      only the npm test peers
set -euo pipefail
WHAT="${1:-all}"
case "$WHAT" in all|system|npm) ;; *) echo "usage: $0 [system|npm]" >&2; exit 2 ;; esac

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config python3 libmimalloc2.0
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libevent-dev libssl-dev libcurl4-openssl-dev libyajl-dev rapidjson-dev
  libpcre3-dev zlib1g-dev libgflags-dev libboost1.81-dev openssl
  libmimalloc-dev libabsl-dev libtsl-ordered-map-dev libfmt-dev libtbb-dev
  clang libclang-rt-14-dev
  # The bcrypt tests compare with Debian's bcrypt, computed at test time.
  python3-bcrypt
  # tools/test-deadline.sh prints the stacks of a test program that hangs.
  gdb
  ca-certificates openssl
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

# Node.js and npm run the npm test peers. A machine whose Node.js already brings
# its own npm keeps it (Debian's npm package would conflict with it).
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ "$WHAT" != npm ] && [ ${#missing[@]} -ne 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The npm test peers (a CouchDB-compatible server, a Source RCON client), at the
# versions the committed lock file pins, into tools/npm/node_modules. Install
# scripts are not run: the peers need none (the database runs in memory).
NPM_DIR="$(dirname "$0")/npm"
NPM_STAMP="$NPM_DIR/node_modules/.installed-from-lock"
LOCK_SUM=$(sha256sum "$NPM_DIR/package-lock.json" | cut -d' ' -f1)
if [ "$WHAT" != system ] && [ "$(cat "$NPM_STAMP" 2>/dev/null)" != "$LOCK_SUM" ]; then
  (cd "$NPM_DIR" && npm ci --ignore-scripts --no-audit --no-fund --loglevel=error)
  echo "$LOCK_SUM" > "$NPM_STAMP"
fi
