-- wrk script: each send is a batch of pipelined absolute-form requests for
-- one URL on an origin, as a client talks to a forward proxy (wrk's own
-- pipelining example, with a target of the proxy's form). wrk counts the
-- requests of the batch and sends the next batch once all their responses
-- have come.
--   wrk ... -s bench/pipeline.lua http://127.0.0.1:<fetch port>/ -- <url> [depth]
-- depth: requests per batch (default 8).

init = function(args)
  local url = args[1]
  local depth = tonumber(args[2] or "8")
  local host = url:match("^http://([^/]+)")
  local requests = {}
  for i = 1, depth do
    requests[i] = wrk.format("GET", url, {["Host"] = host})
  end
  batch = table.concat(requests)
end

request = function()
  return batch
end
