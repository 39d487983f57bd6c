#!/bin/sh
# test.sh - sets up a fresh Debian 12 machine and passes the tests: installs the
# packages, then builds and runs the whole suite under the default (optimised), the debug
# (Debug build with one inline argument slot, so calls take the heap fallback) and the
# asan (AddressSanitizer + UndefinedBehaviorSanitizer, leak detection on) presets, and
# the threaded tests under the tsan (ThreadSanitizer) preset; then replays the saved fuzz
# findings and runs every libFuzzer target for about a minute.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --fuzz
jobs=$(nproc 2>/dev/null || echo 2)
# A test that fails is run once more before it counts: the server tests time real
# clients on a machine that runs every test at once, and a second failure is a failure.
for preset in default debug asan; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs" --repeat until-pass:2
done
# ThreadSanitizer: only the executables that hold threaded tests are built (tss for the
# page server tests).
echo "== tsan"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target tss_diagnostics_tests tss_platform_tests tss_tokenizer_tests tss_engine_tests tss_web_tests tss_dblib_backends tss tss-serve
ctest --preset tsan -j "$jobs" --repeat until-pass:2
# Fuzzing: the saved findings stay fixed, and every target runs for about a minute.
echo "== fuzz"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
./fuzz/replay.sh
./fuzz/smoke.sh
