-- wrk script for bench/server_load.sh: configuration downloads cycling through the registered
-- nodes. TAV_REQUESTS names a file of "path<TAB>body" lines (server_load.py requests).
local threads = 0

function setup(thread)
  thread:set("offset", threads * 7919)
  threads = threads + 1
end

function init(args)
  local headers = { ["User-Agent"] = "Tavolin-Client/1.2", ["Content-Type"] = "application/json, charset=UTF-8" }
  requests = {}
  for line in io.lines(os.getenv("TAV_REQUESTS")) do
    local path, body = line:match("^([^\t]+)\t(.*)$")
    requests[#requests + 1] = wrk.format("POST", path, headers, body)
  end
  next_index = (offset or 0) % #requests
end

function request()
  next_index = next_index % #requests + 1
  return requests[next_index]
end
