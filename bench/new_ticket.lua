-- Every request carries a service ticket never seen before and no cookie, so each one is a
-- full sign-in: a validation round trip to the CAS server and a new session.
local threads = {}

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  counter = 0
  signed_in = 0
  other = 0
  math.randomseed(os.time() * 1000 + id)
end

local alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"

local function random_text(length)
  local characters = {}
  for i = 1, length do
    local at = math.random(#alphabet)
    characters[i] = alphabet:sub(at, at)
  end
  return table.concat(characters)
end

function request()
  counter = counter + 1
  -- The random part keeps tickets unique across threads, which share the counter values.
  return wrk.format("GET", "/?ticket=ST-" .. counter .. "-" .. random_text(20))
end

-- A failed validation still answers (a 302 back to the login), so success is told by the 200.
function response(status, headers, body)
  if status == 200 then
    signed_in = signed_in + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local total_signed_in, total_other = 0, 0
  for _, thread in ipairs(threads) do
    total_signed_in = total_signed_in + thread:get("signed_in")
    total_other = total_other + thread:get("other")
  end
  io.write(string.format("signed_in %d\nnot_signed_in %d\n", total_signed_in, total_other))
end
