#!/usr/bin/env bash
# endurance.sh - the page server under sustained load and under abuse, on loopback:
#  1. endurance: one bounded wrk run of MINUTES minutes (default 10) at 256 connections
#     over the three pages in turn (mixed.lua); the server's resident memory is read
#     every 10 s; the figures: requests, non-2xx answers, socket errors, and resident
#     memory after the first minute and at the end.
#  2. abuse: the 2 KB page at 64 connections alone, then again while 500 idle
#     connections and 50 that send one header byte a second are held (abuse.py), with
#     --connection-timeout 5, so their closing is seen within the run; then
#     --max-connections: one request over the limit, and one after the holders went.
#   bench/web/endurance.sh [--tss PATH] [--minutes N] [--workers N]
# Not a test: it takes its time and prints figures to read.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
tss=""
minutes=10
workers="$(nproc)"
while [ $# -gt 0 ]; do
  case "$1" in
    --tss) tss="$2"; shift 2 ;;
    --minutes) minutes="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    *) sed -n 12p "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
  esac
done
case "$minutes$workers" in ""|*[!0-9]*) echo "endurance.sh: --minutes and --workers take whole numbers" >&2; exit 2 ;; esac
if [ -z "$tss" ]; then
  for c in "$repo/build/bin/tss" "$(command -v tss || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then tss="$c"; break; fi
  done
fi
[ -n "$tss" ] && [ -x "$tss" ] || { echo "endurance.sh: no tss binary; pass --tss PATH" >&2; exit 2; }
command -v wrk >/dev/null || { echo "endurance.sh: wrk is not installed" >&2; exit 2; }

work="$(mktemp -d)"
server_pid=""
sampler_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
trap 'stop_server; [ -z "$sampler_pid" ] || kill "$sampler_pid" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

start_server() {
  : >"$work/out"
  "$tss" serve --root "$here/site" --listen 127.0.0.1:0 --workers "$workers" --quiet "$@" \
    >"$work/out" 2>"$work/err" &
  server_pid=$!
  local line=""
  for _ in $(seq 100); do
    line="$(head -n 1 "$work/out")"
    case "$line" in listening\ on\ http://*/) break ;; esac
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.1
  done
  case "$line" in
    listening\ on\ http://*/) base="${line#listening on }"; base="${base%/}"; port="${base##*:}" ;;
    *) echo "endurance.sh: tss serve did not start:" >&2; cat "$work/err" >&2; exit 1 ;;
  esac
}
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status" 2>/dev/null || echo 0; }
field() { sed "s/.*$1=\([^ ]*\).*/\1/" <<<"$2"; }

echo "tss serve: $tss, $workers workers; load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"

# ---- 1. endurance ---------------------------------------------------------------------
start_server --session-cookie --session-slots 999
echo "endurance: $minutes min at 256 connections over page, session and query pages"
echo "rss at start: $(rss_kb "$server_pid") kB"
( while kill -0 "$server_pid" 2>/dev/null; do echo "$(date +%s) $(rss_kb "$server_pid")"; sleep 10; done ) \
  >"$work/rss" &
sampler_pid=$!
t0="$(date +%s)"
out="$(timeout $(( minutes * 60 + 60 )) wrk -t 2 -c 256 -d "${minutes}m" --latency --timeout 5s \
  -s "$here/mixed.lua" "$base/" -- 256 2 2>&1)" || true
line="$(printf '%s\n' "$out" | grep '^TSSBENCH ' | tail -n 1)"
rss_end="$(rss_kb "$server_pid")"
kill "$sampler_pid" 2>/dev/null || true; wait "$sampler_pid" 2>/dev/null || true; sampler_pid=""
rss_min1="$(awk -v t=$(( t0 + 60 )) '$1 >= t { print $2; exit }' "$work/rss")"
rss_max="$(awk 'BEGIN { m = 0 } $2 > m { m = $2 } END { print m }' "$work/rss")"
stop_server
if [ -z "$line" ]; then echo "endurance.sh: wrk failed:"; printf '%s\n' "$out"; exit 1; fi
echo "requests $(field requests "$line"), $(field rps "$line" | cut -d. -f1) rps, p99 $(field p99us "$line") us," \
  "non-2xx $(field status "$line"), socket errors $(field socket "$line")"
echo "rss after the first minute ${rss_min1:-?} kB, at the end $rss_end kB, highest $rss_max kB;" \
  "growth $(awk -v a="${rss_min1:-0}" -v b="$rss_end" 'BEGIN { if (a > 0) printf "%+.1f%%", (b - a) * 100 / a; else print "-" }')" \
  "(wanted within 10%)"

# ---- 2. abuse -------------------------------------------------------------------------
rate() {  # one 10 s wrk run of the 2 KB page at 64 connections: "rps p99us status socket"
  local l
  l="$(timeout 60 wrk -t 2 -c 64 -d 10s --latency --timeout 5s -s "$here/report.lua" "$base/page.tsp" 2>&1 |
       grep '^TSSBENCH ' | tail -n 1)" || true
  echo "$(field rps "$l") $(field p99us "$l") $(field status "$l") $(field socket "$l")"
}
echo
echo "abuse: --connection-timeout 5, the 2 KB page at 64 connections"
start_server --connection-timeout 5
read -r base_rps base_p99 base_st base_so <<<"$(rate)"
python3 "$here/abuse.py" hold "$port" 500 50 20 >"$work/hold" &
hold_pid=$!
sleep 1
read -r ab_rps ab_p99 ab_st ab_so <<<"$(rate)"
wait "$hold_pid" || true
stop_server
echo "alone:                               $(printf '%.0f' "$base_rps") rps, p99 $base_p99 us, errors $base_st/$base_so"
echo "with 500 idle + 50 slow connections: $(printf '%.0f' "$ab_rps") rps, p99 $ab_p99 us, errors $ab_st/$ab_so;" \
  "change $(awk -v a="$base_rps" -v b="$ab_rps" 'BEGIN { printf "%+.1f%%", (b - a) * 100 / a }') (wanted no worse than -20%)"
echo "the held connections: $(cat "$work/hold")"

echo
echo "abuse: --max-connections 200"
start_server --max-connections 200 --connection-timeout 30
python3 "$here/abuse.py" limit "$port" 200
stop_server
