#!/usr/bin/env bash
# Installs what is needed, builds an optimised tree and runs the main job.
# Until the server program exists the main job is the benchmark report: every
# case of ours beside its peers, the ratio and its spread (see tools/bench.sh;
# the same arguments are accepted: facility names, --full, --repetitions N).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
exec bash tools/bench.sh "$@"
