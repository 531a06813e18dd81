#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the benchmarks need.
# Safe to run repeatedly; skips apt entirely when everything is present.
set -euo pipefail

PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config python3 libmimalloc2.0
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  libevent-dev libssl-dev libcurl4-openssl-dev libyajl-dev rapidjson-dev
  libpcre3-dev zlib1g-dev libgflags-dev libboost1.81-dev openssl
  libmimalloc-dev libabsl-dev libtsl-ordered-map-dev libfmt-dev libtbb-dev
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
