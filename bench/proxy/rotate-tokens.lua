-- wrk script: every request carries one of TOKENS distinct X-Auth-Token values,
-- in turn. The requests are formatted once, in init, so the per-request cost
-- on the load side is the same whatever the number of tokens.
--   wrk -s rotate-tokens.lua URL -- TOKENS PREFIX [SUFFIX]
-- Token i is PREFIX .. i .. SUFFIX.
local requests = {}
local count = 0
local next = 0

function init(args)
  local tokens = tonumber(args[1] or "20")
  local prefix = args[2] or "bench-token-"
  local suffix = args[3] or ""
  for i = 1, tokens do
    requests[i] = wrk.format("GET", nil, { ["Host"] = wrk.host, ["X-Auth-Token"] = prefix .. i .. suffix })
  end
  count = tokens
  -- Threads start at different tokens, so all are asked for at once.
  next = math.random(0, tokens - 1)
end

function request()
  next = (next % count) + 1
  return requests[next]
end
