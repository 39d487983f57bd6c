#!/bin/sh
# bench.sh - installs the benchmark peers, builds the default preset and runs the comparison
# with other runtimes (bench/run --runs 5); further arguments go on to bench/run.
# Usage: scripts/bench.sh [--only NAME] [--runs N] [--timeout SECONDS]   (later options win)
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh --bench
cmake --preset default
cmake --build --preset default -j "$(nproc)"
exec bench/run --runs 5 "$@"
