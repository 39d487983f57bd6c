#!/bin/sh
# embed_install_test.sh BUILD_DIR SOURCE_DIR - installs the build into a staging prefix,
# moves it elsewhere, and, outside the tree and against the installed files only:
#   builds and runs examples/embed (tss::core) and examples/embed-web (tss::web), each
#   through find_package and through pkg-config;
#   builds the same host against a copy laid out with a multiarch libdir
#   (lib/x86_64-linux-gnu), whose pkg-config file must also find its prefix;
#   compiles every installed header in one unit, and checks that none of them depends on
#   the build's own settings or reaches a header that is not installed;
#   compiles, and where they have a main, runs, the ```cpp samples of docs/embedding.md
#   and docs/stdlib.md (a host that binds the standard library).
set -eu
build=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

fail() { echo "FAIL: $*"; exit 1; }
expect() {  # expect NAME OUTPUT PATTERN
  echo "$2" | grep -q -- "$3" || { echo "$2"; fail "$1: no line matching '$3'"; }
}

cmake --install "$build" --prefix "$tmp/stage" >/dev/null
# A relocatable install works from wherever it is put.
mv "$tmp/stage" "$tmp/prefix"
prefix=$tmp/prefix
pcfile=$(find "$prefix" -path '*/pkgconfig/tessera.pc' | head -n 1)
[ -n "$pcfile" ] || fail "tessera.pc not installed"
pcdir=$(dirname "$pcfile")
libdir=$(dirname "$pcdir")

# ---- the installed headers -----------------------------------------------------------
if grep -rl 'TSS_INLINE_ARGS' "$prefix/include" >/dev/null; then
  fail "installed headers depend on TSS_INLINE_ARGS: $(grep -rl TSS_INLINE_ARGS "$prefix/include")"
fi
(cd "$prefix/include" && find tessera -name '*.h' | sort | sed 's/.*/#include <&>/') > "$tmp/all_headers.cpp"
g++ -std=c++20 -Wall -Wextra -fsyntax-only -I"$prefix/include" "$tmp/all_headers.cpp" ||
  fail "the installed headers do not compile on their own"

# ---- CMake hosts -------------------------------------------------------------------------
for host in embed embed-web; do
  cmake -S "$src/examples/$host" -B "$tmp/cmake-$host" -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tmp/cmake-$host" -j 2 >/dev/null || fail "$host: CMake build"
done

check_embed() {  # check_embed NAME PROGRAM
  out=$("$2")
  expect "$1" "$out" "^Hello, Ada!"
  expect "$1" "$out" "^Total:  1234.50"
  expect "$1" "$out" "^Items: 3"
  expect "$1" "$out" "^Stopped: Runtimeerror: Script stopped."
}
check_web() {
  out=$("$2")
  expect "$1" "$out" "^<p>GET from embed-web: hello, Ada!</p>"
}
check_embed "cmake embed" "$tmp/cmake-embed/embed"
check_web "cmake embed-web" "$tmp/cmake-embed-web/embed-web"

# ---- pkg-config hosts -------------------------------------------------------------------
# Builds SOURCE into OUTPUT with pkg-config's flags for PACKAGE found in PCDIR; the
# program finds its libraries through the libdir pkg-config names.
pc_build() {  # pc_build PCDIR PACKAGE SOURCE OUTPUT [compile-only]
  flags=$(PKG_CONFIG_PATH="$1" pkg-config --cflags --libs "$2") || fail "pkg-config $2 in $1"
  rpath=$(PKG_CONFIG_PATH="$1" pkg-config --variable=libdir "$2")
  if [ "${5:-}" = compile-only ]; then
    # shellcheck disable=SC2086
    g++ -Wall -Wextra -c "$3" -o "$4" $flags || fail "pkg-config compile of $3"
  else
    # shellcheck disable=SC2086
    g++ -Wall -Wextra "$3" -o "$4" $flags -Wl,-rpath,"$rpath" || fail "pkg-config build of $3"
  fi
}
same_dir() { [ "$(cd "$1" && pwd -P)" = "$(cd "$2" && pwd -P)" ]; }

for pc in tessera tessera-web; do
  inc=$(PKG_CONFIG_PATH="$pcdir" pkg-config --variable=includedir $pc)
  same_dir "$inc" "$prefix/include" || fail "$pc.pc: includedir $inc is not the install's"
done
pc_build "$pcdir" tessera "$src/examples/embed/main.cpp" "$tmp/pc-embed"
check_embed "pkg-config embed" "$tmp/pc-embed"
pc_build "$pcdir" tessera-web "$src/examples/embed-web/main.cpp" "$tmp/pc-embed-web"
check_web "pkg-config embed-web" "$tmp/pc-embed-web"

# The same install laid out with a multiarch libdir, its pkg-config file written the way
# the install writes it for that libdir.
multi=$tmp/multi
mkdir -p "$multi/lib/x86_64-linux-gnu/pkgconfig"
cp -a "$prefix/include" "$multi/include"
cp -a "$libdir"/libtss*.so* "$multi/lib/x86_64-linux-gnu/"
cmake -DTEMPLATE="$src/cmake/tessera.pc.in" -DOUT="$multi/lib/x86_64-linux-gnu/pkgconfig/tessera.pc" \
  -DLIBDIR=lib/x86_64-linux-gnu -DINCLUDEDIR=include -DVERSION=1 -P "$src/cmake/tesseraPkgConfig.cmake"
inc=$(PKG_CONFIG_PATH="$multi/lib/x86_64-linux-gnu/pkgconfig" pkg-config --variable=includedir tessera)
same_dir "$inc" "$multi/include" || fail "multiarch tessera.pc: includedir $inc"
pc_build "$multi/lib/x86_64-linux-gnu/pkgconfig" tessera "$src/examples/embed/main.cpp" "$tmp/multi-embed"
check_embed "multiarch pkg-config embed" "$tmp/multi-embed"

# ---- the guide's samples ----------------------------------------------------------------
mkdir "$tmp/doc"
# The standard library's guide holds a host that binds it; it is built the same way.
for guide in embedding stdlib; do
  awk -v dir="$tmp/doc" -v g="$guide" '
    /^```cpp[ \t]*$/ { n++; f = sprintf("%s/%s_sample%02d.cpp", dir, g, n); inblock = 1; next }
    /^```/ { inblock = 0; next }
    inblock { print > f }
  ' "$src/docs/$guide.md"
  [ -n "$(find "$tmp/doc" -name "${guide}_sample*.cpp")" ] || fail "docs/$guide.md has no cpp samples"
done
samples=$(find "$tmp/doc" -name '*sample*.cpp' | sort)
for s in $samples; do
  pkg=tessera
  grep -q '<tessera/web.h>' "$s" && pkg=tessera-web
  if grep -q 'int main' "$s"; then
    pc_build "$pcdir" $pkg "$s" "${s%.cpp}"
    timeout 60 "${s%.cpp}" >/dev/null || fail "$(basename "$s") of docs/ exited with $?"
  else
    pc_build "$pcdir" $pkg "$s" "${s%.cpp}.o" compile-only
  fi
done
echo "staged install: CMake, pkg-config, multiarch pkg-config and $(echo "$samples" | wc -l) guide samples ok"
