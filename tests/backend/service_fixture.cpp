/*
 * Starts a complete service on loopback for each test and drives it with real requests. SetUp
 * builds the settings from the fake CAS server, starts Redis if the test's store needs it, lets
 * the fixture adjust the result and then starts the service on its own thread. Requests from the
 * test thread reach it through get(), each on a new connection, while the session clock is shared
 * through an atomic offset.
 */
#include "tests/backend/service_fixture.hpp"

#include "url/percent_encoding.hpp"
#include "url/url.hpp"

namespace greeter::testing {

backend::ServiceSettings loopback_settings(const FakeCasServer& cas) {
  backend::ServiceSettings settings;
  // Port 0 lets the system pick a free port; port() tells which one it was.
  settings.listen_address = "127.0.0.1:0";
  settings.cas_base_url = *url::parse_absolute_url(cas.base_url());
  settings.ca_file = cas.ca_file();
  settings.threads = 2;
  return settings;
}

// Listening happens here, before the thread starts, so the port is known and clients can connect
// once the constructor returns. listen() gives a value that is false on success.
RunningService::RunningService(backend::ServiceSettings settings)
    : service_(std::move(settings)), listening_(!service_.listen()) {
  if (listening_) runner_ = std::thread([this] { service_.serve(); });
}

// stop() has to come first, as join() waits for serve() to return. If listening failed there is no
// thread to join.
RunningService::~RunningService() {
  service_.stop();
  if (runner_.joinable()) runner_.join();
}

void PrintTo(SessionStore store, std::ostream* out) {
  *out << (store == SessionStore::in_redis ? "InRedis" : "InMemory");
}

std::string session_store_name(const ::testing::TestParamInfo<SessionStore>& info) {
  return ::testing::PrintToString(info.param);
}

void ServiceTest::SetUp() {
  backend::ServiceSettings settings = loopback_settings(cas_);
  // The lambda holds its own shared_ptr to the offset, so the clock stays valid for as long as the
  // service keeps it.
  settings.sessions.now = [offset = clock_offset_] {
    return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
  };
  if (session_store() == SessionStore::in_redis) {
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->running());
    settings.redis_sessions = redis_->address();
  }
  // Runs last before the settings are moved away, so a fixture can override anything set above,
  // the Redis address included.
  adjust_settings(settings);
  service_ = std::make_unique<RunningService>(std::move(settings));
  ASSERT_TRUE(service_->listening());
}

// Stops the service before any fixture member is destroyed; members of a derived fixture would
// otherwise go first.
void ServiceTest::TearDown() {
  service_.reset();
}

std::optional<ReceivedResponse> ServiceTest::get(std::string_view target,
                                                 std::vector<std::string> header_lines,
                                                 std::string_view method) {
  return exchange(port(), request_bytes(method, target, std::move(header_lines)));
}

void ServiceTest::accept_tickets_for(std::string user) {
  cas_.on("/cas/serviceValidate", [user](const SeenRequest&) {
    return CannedAnswer{200, cas_success_body(user)};
  });
}

// Takes the last Set-Cookie line if there are several, and gives "" when there is no reply or no
// cookie.
std::string ServiceTest::sign_in(std::string_view ticket) {
  const auto response = get("/?ticket=" + std::string(ticket));
  if (!response) return "";
  const auto lines = response->header_values("Set-Cookie");
  return lines.empty() ? "" : cookie_pair(lines.back());
}

std::size_t ServiceTest::validations() const {
  std::size_t count = 0;
  for (const SeenRequest& request : cas_.requests()) {
    if (request.path == "/cas/serviceValidate" || request.path == "/cas/validate") ++count;
  }
  return count;
}

std::string logout_notice_bytes(std::string_view ticket) {
  const std::string document =
      "<samlp:LogoutRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" ID=\"LR-1\" "
      "Version=\"2.0\" IssueInstant=\"2024-01-02T03:04:05Z\"><samlp:SessionIndex>" +
      std::string(ticket) + "</samlp:SessionIndex></samlp:LogoutRequest>";
  // The XML is escaped as a whole, so its "=" and quotes cannot break up the form body.
  return request_bytes("POST", "/", {"Content-Type: application/x-www-form-urlencoded"},
                       "example.test:8080", "logoutRequest=" + url::query_escape(document));
}

std::string cookie_pair(std::string_view set_cookie_line) {
  return std::string(set_cookie_line.substr(0, set_cookie_line.find(';')));
}

// Cuts at the first "=" only, so a value that contains "=" stays whole.
std::string cookie_value(std::string_view set_cookie_line) {
  const std::string pair = cookie_pair(set_cookie_line);
  return pair.substr(pair.find('=') + 1);
}

}  // namespace greeter::testing
