#!/bin/sh
# test.sh - sets up a fresh Debian 12 machine and passes the tests: installs the
# packages, then builds and runs the whole suite under the default (optimised) and the
# asan (AddressSanitizer + UndefinedBehaviorSanitizer, leak detection on) presets, and
# the threaded tests under the tsan (ThreadSanitizer) preset.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
for preset in default asan tsan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
