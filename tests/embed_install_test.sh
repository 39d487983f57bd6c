#!/bin/sh
# embed_install_test.sh BUILD_DIR SOURCE_DIR - installs the build into a staging prefix,
# builds examples/embed against the installed package only, and runs it.
set -eu
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cmake --install "$build" --prefix "$tmp/stage" >/dev/null
cmake -S "$src/examples/embed" -B "$tmp/build" -DCMAKE_PREFIX_PATH="$tmp/stage" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$tmp/build" -j 2 >/dev/null
out=$(LD_LIBRARY_PATH="$tmp/stage/lib:$tmp/stage/lib/x86_64-linux-gnu" "$tmp/build/embed")
echo "$out"
echo "$out" | grep -q "^Hello, Ada!" || { echo "greeting missing"; exit 1; }
echo "$out" | grep -q "^Total:  1234.50" || { echo "total missing"; exit 1; }
echo "$out" | grep -q "^Stopped: Runtimeerror: Script stopped." || { echo "watchdog stop missing"; exit 1; }
pkg-config --exists --print-errors "$tmp/stage/lib/pkgconfig/tessera.pc" 2>/dev/null || \
  PKG_CONFIG_PATH="$tmp/stage/lib/pkgconfig:$tmp/stage/lib/x86_64-linux-gnu/pkgconfig" pkg-config --exists tessera
