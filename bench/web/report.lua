-- report.lua - wrk hook that prints one machine-readable line after a run, so
-- run.sh reads exact figures instead of wrk's rounded text. It defines no request or
-- response hook: wrk then sends its fixed request and skips parsing the answers.

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("TSSBENCH rps=%.1f p99us=%d status=%d socket=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99.0),
    e.status, e.connect + e.read + e.write + e.timeout))
end
