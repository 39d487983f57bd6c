-- session.lua - wrk hooks for the session page: every connection keeps a session.
-- wrk's hooks do not say which connection a request goes out on, so each thread makes
-- as many sessions as it has connections and hands them out in turn: its first
-- requests (one per connection) go out without a cookie and their answers' Set-Cookie
-- fill the pool; every later request carries one of the pooled sessions (or, while
-- the first answers are still on their way, goes out bare again). With one request in
-- flight per connection each session then serves about one connection.
-- Arguments (after "--"): total connections, threads.

local want = 1        -- sessions this thread keeps
local pool = {}       -- pre-formatted requests, one per session
local turn = 0
local sent_bare = 0   -- requests sent without a cookie
local bare            -- the request without a cookie

function init(args)
  local conns = tonumber(args[1]) or 1
  local threads = tonumber(args[2]) or 1
  want = math.max(1, math.ceil(conns / threads))
  bare = wrk.format()
end

function request()
  local n = #pool
  if n == 0 or (n < want and sent_bare < want) then
    sent_bare = sent_bare + 1
    return bare
  end
  turn = turn % n + 1
  return pool[turn]
end

function response(status, headers, body)
  if #pool >= want then
    return
  end
  local c = headers["Set-Cookie"] or headers["set-cookie"]
  if c then
    -- "TSSC<brand>=<identifier>; Expires=..."; an empty identifier (no free slot)
    -- is no session to keep.
    local pair = c:match("^%s*(TSSC[^=;]*=[^;]+)")
    if pair then
      -- wrk.format replaces wrk.headers by the table it gets, so the command
      -- line's headers (Connection: close) are copied in.
      local h = {}
      for k, v in pairs(wrk.headers) do h[k] = v end
      h["Cookie"] = pair
      pool[#pool + 1] = wrk.format(nil, nil, h)
    end
  end
end

-- The figures line after the run is report.lua's, from the folder this script is in.
dofile((debug.getinfo(1, "S").source:match("^@(.*/)") or "./") .. "report.lua")
