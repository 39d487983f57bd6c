-- mixed.lua - wrk hooks for the endurance run: the three pages in turn (the 2 KB page,
-- the session page and the query page), every connection's requests carrying a session
-- of its thread's pool as session.lua keeps it.
-- Arguments (after "--"): total connections, threads.

local paths = { "/page.tsp", "/session.tsp", "/echo.tsp?q=Tessera+%3Cbench%3E+%26+friends" }
local want = 1
local cookies = {}
local turn = 0
local sent_bare = 0

function init(args)
  local conns = tonumber(args[1]) or 1
  local threads = tonumber(args[2]) or 1
  want = math.max(1, math.ceil(conns / threads))
end

function request()
  turn = turn + 1
  local path = paths[turn % #paths + 1]
  local n = #cookies
  if n == 0 or (n < want and sent_bare < want) then
    sent_bare = sent_bare + 1
    return wrk.format(nil, "/session.tsp")
  end
  return wrk.format(nil, path, { ["Cookie"] = cookies[turn % n + 1] })
end

function response(status, headers, body)
  if #cookies >= want then return end
  local c = headers["Set-Cookie"] or headers["set-cookie"]
  if c then
    local pair = c:match("^%s*(TSSC[^=;]*=[^;]+)")
    if pair then cookies[#cookies + 1] = pair end
  end
end

function done(summary, latency, requests)
  local e = summary.errors
  io.write(string.format("TSSBENCH rps=%.1f p99us=%d status=%d socket=%d requests=%d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(99.0),
    e.status, e.connect + e.read + e.write + e.timeout, summary.requests))
end
