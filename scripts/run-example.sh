#!/bin/sh
# run-example.sh - sets up a fresh Debian 12 machine, builds tss and runs the shipped
# example report script.
set -eu
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc 2>/dev/null || echo 2)" --target tss
exec ./build/bin/tss run examples/report.tss
