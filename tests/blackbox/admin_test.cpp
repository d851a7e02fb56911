// The admin listener as an operator and a load balancer see it: what GREETER_ADMIN_ADDRESS opens,
// the metrics a scrape reads and how they move, readiness over a store that goes away and comes
// back, and what the public port makes of the same paths. Through the service runner, the
// shipped program's assembly, on ports of its own.
#include "tests/backend/service_fixture.hpp"
#include "tests/support/cas_bodies.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/environment.hpp"
#include "tests/support/fake_cas_server.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/redis_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace greeter::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// The samples of a scrape by name and labels as written ("name{a=\"b\"}"); empty, with a test
// failure, when the page is not text format 0.0.4: every sample belongs to a family whose type
// was declared first, and its value is a number.
std::map<std::string, double> parse_text_format(const std::string& page) {
  static const std::regex kType(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram))");
  static const std::regex kSample(
      R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*",?)*\})? )"
      R"((-?[0-9]+(\.[0-9]+)?(e[-+]?[0-9]+)?|\+Inf|NaN))");
  std::map<std::string, std::string> types;
  std::map<std::string, double> samples;
  std::istringstream lines(page);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (line.starts_with("# HELP ")) continue;
    if (std::regex_match(line, match, kType)) {
      types[match[1]] = match[2];
      continue;
    }
    if (!std::regex_match(line, match, kSample)) {
      ADD_FAILURE() << "not a sample: " << line;
      return {};
    }
    std::string family = match[1];
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      if (family.ends_with(suffix) && !types.contains(family)) {
        family.resize(family.size() - std::string_view(suffix).size());
      }
    }
    if (!types.contains(family)) {
      ADD_FAILURE() << "a sample of no declared family: " << line;
      return {};
    }
    samples[match[1].str() + match[2].str()] = std::stod(match[4]);
  }
  return samples;
}

// The service runner with the admin listener on a free loopback port, against a fake CAS server
// that signs in "alice" for every ticket but ST-refused.
class AdminTest : public ::testing::Test {
 protected:
  void SetUp() override { clear_proxy_variables(); }

  void start_service(CannedAnswer validation = CannedAnswer{200, cas_success_body("alice")}) {
    cas_.on("/cas/serviceValidate", [validation](const SeenRequest& request) {
      if (request.query.find("ST-refused") != std::string::npos) {
        return CannedAnswer{200, cas_failure_body()};
      }
      return validation;
    });
    ScopedVariable admin("GREETER_ADMIN_ADDRESS", "127.0.0.1:0");
    service_ = std::make_unique<ChildProcess>(
        SERVICE_RUNNER, std::vector<std::string>{"127.0.0.1:0", cas_.base_url(), cas_.ca_file()});
    ASSERT_TRUE(service_->started());
    const auto admin_line = service_->error_line(20s);
    ASSERT_TRUE(admin_line) << "no admin line";
    ASSERT_THAT(*admin_line, HasSubstr(" admin listener on 127.0.0.1:"));
    admin_port_ = port_after_last_colon(*admin_line);
    const auto line = service_->output_line(20s);
    ASSERT_TRUE(line && line->starts_with("listening on ")) << line.value_or("(nothing)");
    port_ = port_after_last_colon(*line);
  }

  static unsigned short port_after_last_colon(const std::string& line) {
    return static_cast<unsigned short>(std::stoi(line.substr(line.rfind(':') + 1)));
  }

  std::optional<ReceivedResponse> admin(std::string_view path, std::string_view method = "GET") {
    return greeter::testing::exchange(admin_port_, request_bytes(method, path));
  }

  std::map<std::string, double> scrape() {
    const auto page = admin("/metrics");
    EXPECT_TRUE(page && page->status == 200);
    if (!page) return {};
    EXPECT_EQ(page->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    return parse_text_format(page->body);
  }

  // Sends a sign-in with a ticket and waits until the CAS server has been asked about it.
  std::future<std::optional<ReceivedResponse>> sign_in_in_flight() {
    auto reply = std::async(std::launch::async, [port = port_] {
      return greeter::testing::exchange(port, request_bytes("GET", "/?ticket=ST-slow"));
    });
    const auto deadline = Clock::now() + 10s;
    while (cas_.requests().empty() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(cas_.requests().empty()) << "the validation did not start";
    return reply;
  }

  // Asks /ready until its status is `status`; how long that took, or nothing within `limit`.
  std::optional<Clock::duration> ready_turns(unsigned status, std::chrono::milliseconds limit) {
    const auto asked = Clock::now();
    while (Clock::now() - asked < limit) {
      const auto ready = admin("/ready");
      if (ready && ready->status == status) return Clock::now() - asked;
      std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
  }

  FakeCasServer cas_;
  std::unique_ptr<ChildProcess> service_;
  unsigned short port_ = 0;
  unsigned short admin_port_ = 0;
};

// Requests made on the public port, and the sample each must move, by how much. Every one of them
// is a request counted, so the duration histogram's count moves by their number as well.
struct CountedRow {
  std::string name;
  std::vector<std::string> requests;
  std::string sample;
  double moved_by;
};

void PrintTo(const CountedRow& row, std::ostream* out) {
  *out << row.name;
}

std::string garbled_notice_bytes() {
  return request_bytes("POST", "/", {"Content-Type: application/x-www-form-urlencoded"},
                       "example.test:8080", "logoutRequest=%3Cnot-a-logout");
}

class MetricsTest : public AdminTest, public ::testing::WithParamInterface<CountedRow> {};

TEST_P(MetricsTest, CountersMoveByTheRequestsMade) {
  const CountedRow& row = GetParam();
  start_service();
  const auto before = scrape();
  ASSERT_TRUE(before.contains(row.sample)) << row.sample;
  for (const std::string& request : row.requests) {
    ASSERT_TRUE(greeter::testing::exchange(port_, request)) << request;
  }
  const auto after = scrape();
  EXPECT_EQ(after.at(row.sample) - before.at(row.sample), row.moved_by) << row.sample;
  const std::string durations = "greeter_request_duration_seconds_count";
  EXPECT_EQ(after.at(durations) - before.at(durations), row.requests.size());
  EXPECT_EQ(after.at(durations), after.at("greeter_request_duration_seconds_bucket{le=\"+Inf\"}"));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MetricsTest,
    ::testing::Values(
        CountedRow{"HealthChecks", std::vector<std::string>(3, request_bytes("GET", "/healthz")),
                   R"(greeter_requests_total{code="2xx",route="healthz"})", 3},
        CountedRow{"SignInRedirect",
                   {request_bytes("GET", "/a/b?x=1")},
                   R"(greeter_requests_total{code="3xx",route="greeting"})",
                   1},
        // The public port has no metrics of its own: the path is the greeting's.
        CountedRow{"PublicMetricsPath",
                   {request_bytes("GET", "/metrics")},
                   R"(greeter_requests_total{code="3xx",route="greeting"})",
                   1},
        CountedRow{"SignOut",
                   {request_bytes("GET", "/logout")},
                   R"(greeter_requests_total{code="3xx",route="logout"})",
                   1},
        CountedRow{"SignIn",
                   {request_bytes("GET", "/?ticket=ST-1")},
                   R"(greeter_validations_total{outcome="success"})",
                   1},
        CountedRow{"SignInTimed",
                   {request_bytes("GET", "/?ticket=ST-1")},
                   "greeter_validation_duration_seconds_count",
                   1},
        CountedRow{"SignInRefusedByTheCasServer",
                   {request_bytes("GET", "/?ticket=ST-refused")},
                   R"(greeter_validations_total{outcome="failure"})",
                   1},
        CountedRow{"NoticeForATicketSignedIn",
                   {request_bytes("GET", "/?ticket=ST-2"), logout_notice_bytes("ST-2")},
                   R"(greeter_logout_notices_total{outcome="removed"})",
                   1},
        CountedRow{"NoticeForATicketNeverSeen",
                   {logout_notice_bytes("ST-never")},
                   R"(greeter_logout_notices_total{outcome="unknown"})",
                   1},
        CountedRow{"NoticeAnswered",
                   {logout_notice_bytes("ST-never")},
                   R"(greeter_requests_total{code="2xx",route="notice"})",
                   1},
        CountedRow{"GarbledNotice",
                   {garbled_notice_bytes()},
                   R"(greeter_logout_notices_total{outcome="rejected"})",
                   1},
        CountedRow{"GarbledNoticeAnswered",
                   {garbled_notice_bytes()},
                   R"(greeter_requests_total{code="5xx",route="notice"})",
                   1}),
    [](const auto& row) { return row.param.name; });

TEST_F(AdminTest, GaugesTellWhatIsUnderWay) {
  start_service(CannedAnswer{200, cas_success_body("alice"), {}, false, 3s});
  auto reply = sign_in_in_flight();
  const auto during = scrape();
  EXPECT_EQ(during.at("greeter_validations_in_flight"), 1);
  EXPECT_EQ(during.at("greeter_connections_open"), 1);
  EXPECT_EQ(during.at("greeter_store_up"), 1);
  EXPECT_GT(during.at("greeter_request_memory_bytes"), 0);
  ASSERT_TRUE(reply.get());
  const auto after = scrape();
  EXPECT_EQ(after.at("greeter_validations_in_flight"), 0);
  EXPECT_EQ(after.at("greeter_sessions"), 1);
}

// What the admin listener answers besides its two routes.
struct AdminRequestRow {
  std::string name;
  std::string method;
  std::string path;
  unsigned status;
};

void PrintTo(const AdminRequestRow& row, std::ostream* out) {
  *out << row.name;
}

class AdminRequestTest : public AdminTest, public ::testing::WithParamInterface<AdminRequestRow> {};

TEST_P(AdminRequestTest, IsAnsweredWithItsStatus) {
  const AdminRequestRow& row = GetParam();
  start_service();
  const auto response = admin(row.path, row.method);
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, row.status);
  if (row.status == 405) {
    EXPECT_EQ(response->header("Allow"), "GET, HEAD");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AdminRequestTest,
    ::testing::Values(AdminRequestRow{"Metrics", "GET", "/metrics?x=1", 200},
                      AdminRequestRow{"Ready", "HEAD", "/ready", 200},
                      AdminRequestRow{"PostToMetrics", "POST", "/metrics", 405},
                      AdminRequestRow{"DeleteReady", "DELETE", "/ready", 405},
                      AdminRequestRow{"TheGreetingsPath", "GET", "/", 404},
                      AdminRequestRow{"HealthCheck", "GET", "/healthz", 404},
                      AdminRequestRow{"MetricsBelow", "GET", "/metrics/x", 404}),
    [](const auto& row) { return row.param.name; });

// The public port serves the gate and the routes only: its /metrics and /ready send the browser
// to sign in like any other path.
TEST_F(AdminTest, PublicPortAnswersTheAdminPathsAsTheGreeting) {
  start_service();
  for (const std::string path : {"/metrics", "/ready"}) {
    const auto response = greeter::testing::exchange(port_, request_bytes("GET", path));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302u) << path;
    EXPECT_THAT(response->header("Location"),
                StartsWith(cas_.base_url() + "/login?service=http%3A%2F%2Fexample.test%3A8080" +
                           "%2F" + path.substr(1)));
  }
}

// How Redis goes away: killed (its connections close) or frozen (they stay open, unanswered).
struct OutageRow {
  std::string name;
  void (RedisServer::*go)();
  void (RedisServer::*come_back)();
};

void PrintTo(const OutageRow& row, std::ostream* out) {
  *out << row.name;
}

class ReadinessTest : public AdminTest, public ::testing::WithParamInterface<OutageRow> {};

TEST_P(ReadinessTest, ReadyTurns503WithinTwoSecondsOfRedisGoingAndBackWhenItReturns) {
  RedisServer redis;
  ASSERT_TRUE(redis.running());
  ScopedVariable store("CAS_SESSION_STORE",
                       ("redis://127.0.0.1:" + std::to_string(redis.port())).c_str());
  start_service();
  ASSERT_TRUE(ready_turns(200, 5s));

  (redis.*GetParam().go)();
  const auto down = ready_turns(503, 5s);
  ASSERT_TRUE(down) << "/ready stayed 200";
  EXPECT_LT(*down, 2s);
  const auto ready = admin("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->body, "the session store is unreachable\n");
  EXPECT_EQ(scrape().at("greeter_store_up"), 0);
  RecordProperty("not_ready_after_ms", std::to_string(*down / 1ms));

  (redis.*GetParam().come_back)();
  EXPECT_TRUE(ready_turns(200, 15s)) << "/ready stayed 503";
  EXPECT_EQ(scrape().at("greeter_store_up"), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Outages, ReadinessTest,
    ::testing::Values(OutageRow{"Killed", &RedisServer::stop, &RedisServer::start},
                      OutageRow{"Frozen", &RedisServer::freeze, &RedisServer::thaw}),
    [](const auto& row) { return row.param.name; });

TEST_F(AdminTest, ReadyTurns503AsSoonAsAStopBegins) {
  start_service(CannedAnswer{200, cas_success_body("alice"), {}, false, 2s});
  auto reply = sign_in_in_flight();
  kill(service_->pid(), SIGTERM);
  // While the drain waits for the sign-in, the admin listener still answers.
  const auto stopping = ready_turns(503, 1s);
  ASSERT_TRUE(stopping);
  EXPECT_EQ(admin("/ready")->body, "stopping\n");
  EXPECT_TRUE(reply.get());
  EXPECT_EQ(service_->exit_status(10s), 0);
}

// The TCP ports the process listens on, from its descriptors and the system's socket tables.
std::set<unsigned> listening_ports(pid_t pid) {
  std::set<std::string> inodes;
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = opendir(fds.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      char target[128];
      const ssize_t length =
          readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
      if (length <= 0) continue;
      const std::string link(target, static_cast<std::size_t>(length));
      if (link.starts_with("socket:[")) inodes.insert(link.substr(8, link.size() - 9));
    }
    closedir(dir);
  }
  std::set<unsigned> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream lines(table);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeouts >> inode;
      constexpr const char* kListening = "0A";
      if (state == kListening && inodes.contains(inode)) {
        ports.insert(std::stoul(local.substr(local.rfind(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

TEST(AdminListener, NothingListensBesideThePublicPortWithoutTheVariable) {
  clear_proxy_variables();
  ScopedVariable admin("GREETER_ADMIN_ADDRESS", nullptr);
  // No CAS server of the test's: the child would inherit its listening socket.
  ChildProcess service(SERVICE_RUNNER,
                       std::vector<std::string>{"127.0.0.1:0", "https://cas.example.org/cas", ""});
  const auto line = service.output_line(20s);
  ASSERT_TRUE(line && line->starts_with("listening on ")) << line.value_or("(nothing)");
  const unsigned port = std::stoul(line->substr(line->rfind(':') + 1));
  EXPECT_EQ(listening_ports(service.pid()), std::set<unsigned>{port});
}

}  // namespace
