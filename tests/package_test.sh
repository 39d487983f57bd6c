#!/bin/sh
# package_test.sh BUILD_DIR SOURCE_DIR - builds the Debian packages of the build with
# CPack, installs them with dpkg into a scratch root (dpkg --root, no container), and
# against that root only: runs tss, builds and runs examples/embed through CMake and
# pkg-config, and checks that the installed binaries are stripped with their debug
# information in the -dbgsym packages. Prints the installed sizes.
set -eu
build=$(cd "$1" && pwd)
src=$(cd "$2" && pwd)
command -v dpkg >/dev/null 2>&1 || { echo "SKIP: dpkg is missing"; exit 77; }
command -v cpack >/dev/null 2>&1 || { echo "SKIP: cpack is missing"; exit 77; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

(cd "$tmp" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1) ||
  { cat "$tmp/cpack.log"; fail "cpack -G DEB"; }
ls "$tmp/out"/*.deb "$tmp/out"/*.ddeb 2>/dev/null | sed 's#.*/#built: #'
runtime=$(ls "$tmp/out"/tessera_*.deb) || fail "no tessera package"
dev=$(ls "$tmp/out"/tessera-dev_*.deb) || fail "no tessera-dev package"
ls "$tmp/out"/*dbgsym* >/dev/null 2>&1 || fail "no -dbgsym package with the debug information"

# A scratch root with an empty package database; dependencies are the host's own
# packages, which this root does not hold, so only they are forced.
root=$tmp/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: > "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-not-root --force-depends --force-script-chrootless \
  --log=/dev/null -i "$runtime" "$dev" >"$tmp/dpkg.log" 2>&1 || { cat "$tmp/dpkg.log"; fail "dpkg -i"; }
dpkg --root="$root" -l | grep -q '^ii  tessera ' || fail "tessera is not installed in the scratch root"

# The program runs from the package (it carries the engine inside it).
tss=$root/usr/bin/tss
printf "Send('packaged ' + IntToStr(6 * 7));\r\n" > "$tmp/hello.tss"
out=$("$tss" run "$tmp/hello.tss") || fail "tss run from the package"
[ "$out" = "packaged 42" ] || fail "tss run printed '$out'"
[ -f "$root/usr/share/man/man1/tss.1.gz" ] || [ -f "$root/usr/share/man/man1/tss.1" ] || fail "no man page"

# Stripped: no .debug_info section left in what the package installs.
for f in "$tss" $(find "$root/usr/lib" -name 'libtss*.so.*' -type f); do
  if readelf -S "$f" | grep -q '\.debug_info'; then fail "$f is not stripped"; fi
done

# A host built against the package alone: CMake and pkg-config.
cmake -S "$src/examples/embed" -B "$tmp/embed" -DCMAKE_PREFIX_PATH="$root/usr" \
  -DCMAKE_BUILD_TYPE=Release >/dev/null || fail "examples/embed: configure against the package"
cmake --build "$tmp/embed" -j 2 >/dev/null || fail "examples/embed: build against the package"
host=$(find "$tmp/embed" -maxdepth 1 -type f -perm -u+x | head -n 1)
libdir=$(dirname "$(find "$root/usr/lib" -name 'libtsscore.so.*' -type f | head -n 1)")
LD_LIBRARY_PATH=$libdir "$host" | grep -q '^Hello, Ada!' || fail "examples/embed built against the package"
pc=$(find "$root/usr" -name tessera.pc | head -n 1)
PKG_CONFIG_PATH=$(dirname "$pc") g++ -std=c++20 "$src/examples/embed/main.cpp" \
  $(PKG_CONFIG_PATH=$(dirname "$pc") pkg-config --cflags --libs tessera) -o "$tmp/embed-pc" ||
  fail "examples/embed through pkg-config against the package"
LD_LIBRARY_PATH=$libdir "$tmp/embed-pc" | grep -q '^Hello, Ada!' || fail "the pkg-config host"

echo "installed sizes (KiB):"
for p in tessera tessera-dev; do
  printf '  %-12s %s\n' "$p" "$(dpkg --root="$root" -s "$p" | sed -n 's/^Installed-Size: //p')"
done
for f in "$tss" $(find "$root/usr/lib" -name 'lib*.so.*' -type f); do
  printf '  %-40s %s\n' "${f#$root}" "$(du -k "$f" | cut -f1)"
done
echo "package test passed"
