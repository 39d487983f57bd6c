#!/bin/sh
# install-deps.sh - installs the Debian 12 packages that building and testing need.
# Idempotent: packages already present are left alone and apt is not touched at all.
# Usage: scripts/install-deps.sh [--bench] [--fuzz]   (peer runtimes of bench/; clang for fuzz/)
set -eu

pkgs="build-essential cmake g++ pkg-config libgtest-dev libgmock-dev googletest libbenchmark-dev libicu-dev
  libmicrohttpd-dev libsodium-dev libhiredis-dev libpcre2-dev nlohmann-json3-dev libsqlite3-dev libpq-dev libedit-dev redis-server postgresql vim dpkg-dev file curl python3 chromium chromium-driver python3-selenium"
# The page server's TLS (libssl) and the tests' certificates and TLS proxy.
pkgs="$pkgs libssl-dev openssl nginx-light"
for opt in "$@"; do
  case $opt in
    --bench) pkgs="$pkgs wrk nginx-light php-fpm php8.2-sqlite3 lua5.4 luajit php-cli python3 fp-compiler hyperfine time" ;;
    --fuzz) pkgs="$pkgs clang-14 libclang-rt-14-dev" ;;
    *) echo "install-deps.sh: unknown option $opt" >&2; exit 2 ;;
  esac
done

missing=""
for p in $pkgs; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -q
  # shellcheck disable=SC2086
  $SUDO apt-get install -y -q --no-install-recommends $missing
fi

# The grammar test tool, from the npm registry at the version the lock file names; the
# grammar test is skipped where npm is missing.
here=$(cd "$(dirname "$0")/.." && pwd)
if [ ! -x "$here/editors/node_modules/.bin/vscode-tmgrammar-snap" ] && command -v npm >/dev/null 2>&1; then
  (cd "$here/editors" && npm ci --no-audit --no-fund --loglevel=error) ||
    echo "install-deps.sh: npm ci in editors/ failed; the grammar test will be skipped" >&2
fi
