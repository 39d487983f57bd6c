#!/bin/sh
# stdlib_compare.sh [BUILD_DIR] - the standard library's benchmark and PHP's
# htmlspecialchars and json_decode on the same inputs (php-cli).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$build/bin/tssStdLib_bench" --dump="$tmp"
"$build/bin/tssStdLib_bench" --benchmark_min_time=1
if command -v php >/dev/null; then php "$here/stdlib_php.php" "$tmp"; else echo "php not installed: no comparison"; fi
