#!/usr/bin/env bash
# run.sh - web benchmark of `tss serve`: wrk against the pages of bench/web/site/ on a
# loopback port, keep-alive and with "Connection: close", at several connection counts,
# then one table of requests per second and 99th-percentile latency.
# Every wrk run gets a fresh server, so no run inherits the sessions of another.
#   bench/web/run.sh [--tss PATH] [--duration SECONDS] [--threads N] [--workers N]
#                    [--connections "16 64 256"] [--only PAGE]
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
tss=""
duration=10
threads=2
workers="$(nproc)"
connections="16 64 256"
only=""

usage() { sed -n 2,7p "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
    --tss) tss="$2"; shift 2 ;;
    --duration) duration="$2"; shift 2 ;;
    --threads) threads="$2"; shift 2 ;;
    --workers) workers="$2"; shift 2 ;;
    --connections) connections="$2"; shift 2 ;;
    --only) only="$2"; shift 2 ;;
    -h|--help) usage ;;
    *) echo "run.sh: unknown argument '$1'" >&2; usage ;;
  esac
done
case "$duration$threads$workers${connections// /}" in
  ""|*[!0-9]*) echo "run.sh: --duration, --threads, --workers and --connections take whole numbers" >&2; exit 2 ;;
esac
case "$only" in
  ""|page|session|query|static|redis) ;;
  *) echo "run.sh: --only takes page, session, query, static or redis" >&2; exit 2 ;;
esac

if [ -z "$tss" ]; then
  for c in "$repo/build/bin/tss" "$(command -v tss || true)"; do
    if [ -n "$c" ] && [ -x "$c" ]; then tss="$c"; break; fi
  done
fi
[ -n "$tss" ] && [ -x "$tss" ] || { echo "run.sh: no tss binary; build it or pass --tss PATH" >&2; exit 2; }
command -v wrk >/dev/null || { echo "run.sh: wrk is not installed (scripts/install-deps.sh --bench)" >&2; exit 2; }

work="$(mktemp -d)"
server_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -TERM "$server_pid" 2>/dev/null || true
    # A clean stop waits for running pages; give it a few seconds, then insist.
    for _ in $(seq 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
}
redis_pid=""
trap 'stop_server; [ -z "$redis_pid" ] || { kill "$redis_pid"; wait "$redis_pid"; } 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

# start_server EXTRA_ARGS... - starts tss serve on a free loopback port; sets $base.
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
    listening\ on\ http://*/) base="${line#listening on }"; base="${base%/}" ;;
    *) echo "run.sh: tss serve did not start:" >&2; cat "$work/err" >&2; exit 1 ;;
  esac
}

# The pages: name, path, the script that drives wrk, extra server arguments.
# The session page runs with the session cookie and room for a session per connection,
# with a margin for the few extra that wrk makes while its first answers are in flight.
max_conns=0
for c in $connections; do [ "$c" -gt "$max_conns" ] && max_conns="$c"; done
slots=$(( max_conns + 64 ))
[ "$slots" -gt 999 ] && slots=999   # the identifier has three slot digits
pages=(
  "page|/page.tsp|report.lua|"
  "session|/session.tsp|session.lua|--session-cookie --session-slots $slots"
  "query|/echo.tsp?q=Tessera+%3Cbench%3E+%26+friends|report.lua|"
  "static|/static.html|report.lua|"
)
# "redis": the session page again, its sessions in a redis-server of the bench's own
# (loopback, a free port, no persistence), when one is installed.
if [ -x /usr/bin/redis-server ] && { [ -z "$only" ] || [ "$only" = redis ]; }; then
  redis_port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  /usr/bin/redis-server --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --loglevel warning \
    >/dev/null 2>&1 &
  redis_pid=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$redis_port") 2>/dev/null && break; sleep 0.1; done
  pages+=("redis|/session.tsp|session.lua|--session-cookie --sessions redis://127.0.0.1:$redis_port")
fi

# run_wrk URL SCRIPT CONNS [HEADER] - prints "rps p99us status socket".
run_wrk() {
  local url="$1" script="$2" conns="$3" header="${4:-}"
  local args=(-t "$threads" -c "$conns" -d "${duration}s" --latency --timeout 5s -s "$here/$script")
  [ -n "$header" ] && args+=(-H "$header")
  local out
  # wrk ends by itself after the duration; the outer bound only guards a hung client.
  out="$(timeout $(( duration + 30 )) wrk "${args[@]}" "$url" -- "$conns" "$threads" 2>&1)" || true
  local line
  line="$(printf '%s\n' "$out" | grep '^TSSBENCH ' | tail -n 1)"
  if [ -z "$line" ]; then
    echo "run.sh: wrk failed for $url:" >&2; printf '%s\n' "$out" >&2
    echo "- - - -"; return
  fi
  local rps p99 status socket
  rps="$(sed 's/.*rps=\([^ ]*\).*/\1/' <<<"$line")"
  p99="$(sed 's/.*p99us=\([^ ]*\).*/\1/' <<<"$line")"
  status="$(sed 's/.*status=\([^ ]*\).*/\1/' <<<"$line")"
  socket="$(sed 's/.*socket=\([^ ]*\).*/\1/' <<<"$line")"
  echo "$rps $p99 $status $socket"
}

fmt_ms() { awk -v us="$1" 'BEGIN { if (us == "-") print "-"; else printf "%.2f ms", us / 1000 }'; }
fmt_rps() { awk -v r="$1" 'BEGIN { if (r == "-") print "-"; else printf "%.0f", r }'; }

# Other work on the machine moves every figure; the load average says how much there was.
echo "tss serve: $tss, $workers workers; wrk: $threads threads, ${duration} s per run, loopback"
echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-8s %6s | %12s %10s | %12s %10s | %s\n' page conns "keep-alive" "p99" "close" "p99" "errors"
printf '%s\n' "---------------------------------------------------------------------------------"
for entry in "${pages[@]}"; do
  IFS='|' read -r name path script extra <<<"$entry"
  [ -n "$only" ] && [ "$only" != "$name" ] && continue
  for conns in $connections; do
    # shellcheck disable=SC2086  # the extra arguments are words by design
    start_server $extra
    read -r ka_rps ka_p99 ka_status ka_socket <<<"$(run_wrk "$base$path" "$script" "$conns")"
    stop_server
    # shellcheck disable=SC2086
    start_server $extra
    read -r cl_rps cl_p99 cl_status cl_socket <<<"$(run_wrk "$base$path" "$script" "$conns" "Connection: close")"
    stop_server
    errors="status $ka_status/$cl_status, socket $ka_socket/$cl_socket"
    printf '%-8s %6s | %12s %10s | %12s %10s | %s\n' "$name" "$conns" \
      "$(fmt_rps "$ka_rps")" "$(fmt_ms "$ka_p99")" "$(fmt_rps "$cl_rps")" "$(fmt_ms "$cl_p99")" "$errors"
  done
done
