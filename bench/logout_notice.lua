-- Every request is a single-logout notice as a CAS server posts it: a form whose
-- "logoutRequest" field holds a SAML logout request naming a service ticket never named
-- before. The tickets were never signed in, so the load is the notice path itself: reading
-- the form, parsing the document and removing the ticket from the store.
local threads = {}

function setup(thread)
  thread:set("id", #threads + 1)
  table.insert(threads, thread)
end

function init(args)
  counter = 0
  answered_ok = 0
  other = 0
end

-- Form encoding: everything but unreserved characters escaped.
local function form_encoded(text)
  return (text:gsub("[^%w%-%._~]", function(character)
    return string.format("%%%02X", character:byte())
  end))
end

-- The document around the ticket, encoded once: a ticket ("ST-" and digits) needs no escaping,
-- so each request only joins the pieces.
local before_id = form_encoded('<samlp:LogoutRequest ' ..
  'xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" ID="LR-')
local before_ticket = form_encoded('" Version="2.0" IssueInstant="2024-01-02T03:04:05Z">' ..
  '<saml:NameID xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion">@NOT_USED@</saml:NameID>' ..
  '<samlp:SessionIndex>')
local after_ticket = form_encoded('</samlp:SessionIndex></samlp:LogoutRequest>')

local headers = { ["Content-Type"] = "application/x-www-form-urlencoded" }

function request()
  counter = counter + 1
  -- Threads share the counter values; the thread's number in the low digits keeps every
  -- ticket distinct for up to 1,000 threads.
  local ticket = string.format("ST-%d", counter * 1000 + id)
  local body = "logoutRequest=" .. before_id .. ticket .. before_ticket .. ticket .. after_ticket
  return wrk.format("POST", "/", headers, body)
end

-- A notice the service understood answers 200 "OK"; anything else means it refused it.
function response(status, headers, body)
  if status == 200 and body == "OK\n" then
    answered_ok = answered_ok + 1
  else
    other = other + 1
  end
end

function done(summary, latency, requests)
  local total_ok, total_other = 0, 0
  for _, thread in ipairs(threads) do
    total_ok = total_ok + thread:get("answered_ok")
    total_other = total_other + thread:get("other")
  end
  io.write(string.format("answered_ok %d\nnot_ok %d\n", total_ok, total_other))
end
