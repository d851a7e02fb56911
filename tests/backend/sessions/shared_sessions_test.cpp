// Instances behind one load balancer share their sessions through Redis: whichever
// instance a browser or the CAS server reaches, sign-ins, sign-outs and logout notices
// hold on all of them, and a Redis that fails or stalls never signs anyone in wrongly.
#include "backend/sessions/store_digests.hpp"
#include "tests/backend/service_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace greeter::testing {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string cookie_line(std::string_view pair) {
  return "Cookie: " + std::string(pair);
}

// The hex digest the store names a ticket by.
std::string ticket_hex(std::string_view ticket) {
  std::string hex;
  sessions::append_hex(hex, sessions::ticket_digest(ticket).bytes);
  return hex;
}

class SharedSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(redis_.running());
    accept_tickets_for("alice");
  }

  void accept_tickets_for(std::string user) {
    cas_.on("/cas/serviceValidate", [user](const SeenRequest&) {
      return CannedAnswer{200, cas_success_body(user)};
    });
  }

  // Starts one more instance on the shared Redis; its index for the helpers below.
  std::size_t start_instance(std::chrono::seconds lifetime = 86400s) {
    backend::ServiceSettings settings = loopback_settings(cas_);
    settings.redis_sessions = redis_.address();
    settings.sessions.lifetime = lifetime;
    instances_.push_back(std::make_unique<RunningService>(std::move(settings)));
    EXPECT_TRUE(instances_.back()->listening());
    return instances_.size() - 1;
  }

  std::optional<ReceivedResponse> get(std::size_t instance, std::string_view target,
                                      std::vector<std::string> header_lines = {}) {
    return exchange(instances_[instance]->port(), request_bytes("GET", target, header_lines));
  }

  // Signs a fresh browser in on the instance; its cookie pair, or "" if it was not greeted.
  std::string sign_in(std::size_t instance, std::string_view ticket) {
    const auto response = get(instance, "/?ticket=" + std::string(ticket));
    if (!response || response->status != 200) return "";
    const auto lines = response->header_values("Set-Cookie");
    return lines.empty() ? "" : cookie_pair(lines.back());
  }

  // The greeting's body, or "" when the browser was sent to sign in.
  std::string greeting(std::size_t instance, std::string_view browser) {
    const auto response = get(instance, "/", {cookie_line(browser)});
    if (!response || response->status != 200) return "";
    return response->body;
  }

  bool sent_to_login(const std::optional<ReceivedResponse>& response) const {
    return response && response->status == 302 &&
           response->header("Location").starts_with(cas_.base_url() + "/login?");
  }

  // 503 with Retry-After: 1, and no cookie expired.
  static bool asked_to_retry(const std::optional<ReceivedResponse>& response) {
    if (!response || response->status != 503 || response->header("Retry-After") != "1")
      return false;
    const auto cookies = response->header_values("Set-Cookie");
    return std::none_of(cookies.begin(), cookies.end(),
                        [](const std::string& line) { return line.ends_with("Max-Age=0"); });
  }

  // Tries sign-ins until one greets, as browsers do while the store comes back.
  std::string sign_in_within(std::size_t instance, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    for (int attempt = 0; Clock::now() < deadline; ++attempt) {
      if (auto browser = sign_in(instance, "ST-again-" + std::to_string(attempt));
          !browser.empty()) {
        return browser;
      }
      std::this_thread::sleep_for(50ms);
    }
    return "";
  }

  // Asks for the greeting until one comes, as browsers asked to come back do; the last
  // answer's body ("" if none greeted).
  std::string greeting_within(std::size_t instance, const std::string& browser,
                              std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string body = greeting(instance, browser);
    while (body.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
      body = greeting(instance, browser);
    }
    return body;
  }

  // Every key in Redis, sorted.
  std::vector<std::string> keys() const {
    std::vector<std::string> all;
    std::istringstream listed(redis_.command({"KEYS", "*"}));
    for (std::string key; std::getline(listed, key);) all.push_back(key);
    std::sort(all.begin(), all.end());
    return all;
  }

  FakeCasServer cas_;
  RedisServer redis_;
  std::vector<std::unique_ptr<RunningService>> instances_;
};

TEST_F(SharedSessionsTest, SignInOnOneInstanceIsGreetedByAnother) {
  const std::size_t a = start_instance();
  const std::size_t b = start_instance();
  const std::string browser = sign_in(a, "ST-1");
  ASSERT_FALSE(browser.empty());
  EXPECT_EQ(greeting(b, browser), "hello, alice\n");
  EXPECT_EQ(greeting(a, browser), "hello, alice\n");
  EXPECT_EQ(cas_.requests().size(), 1u);  // B asked the CAS server nothing
}

TEST_F(SharedSessionsTest, LogoutNoticeOnAThirdInstanceSignsOutEverywhere) {
  const std::size_t a = start_instance();
  const std::size_t b = start_instance();
  const std::size_t c = start_instance();
  const std::string browser = sign_in(a, "ST-1");
  ASSERT_EQ(greeting(b, browser), "hello, alice\n");

  const auto answer = exchange(instances_[c]->port(), logout_notice_bytes("ST-1"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "OK\n");

  for (const std::size_t instance : {a, b}) {
    const auto response = get(instance, "/", {cookie_line(browser)});
    ASSERT_TRUE(sent_to_login(response)) << instance;
    // The orphaned browser's cookie is expired wherever it turns up.
    EXPECT_THAT(response->header_values("Set-Cookie"), ElementsAre(browser + "; Max-Age=0"));
  }
}

// The notice reaches another instance while this one still validates the ticket: the
// validation's key in Redis lets it leave a mark, which keeps the sign-in from completing
// and leaves with it.
TEST_F(SharedSessionsTest, NoticeOnAnotherInstanceDuringValidationKeepsTheSignInOut) {
  cas_.on("/cas/serviceValidate", [](const SeenRequest&) {
    return CannedAnswer{.body = cas_success_body("alice"), .delay = 300ms};
  });
  const std::size_t a = start_instance();
  const std::size_t b = start_instance();
  std::optional<ReceivedResponse> signing_in;
  std::thread browser([&] { signing_in = get(a, "/?ticket=ST-slow"); });
  const auto deadline = Clock::now() + 10s;
  while (cas_.requests().empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The validation's key: under a digest of the ticket, for a bounded time.
  const std::string validating = "greeter:validating:" + ticket_hex("ST-slow");
  EXPECT_THAT(keys(), ElementsAre(validating));
  const long long ttl = std::stoll(redis_.command({"TTL", validating}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 120);
  const auto answer = exchange(instances_[b]->port(), logout_notice_bytes("ST-slow"));
  EXPECT_THAT(keys(), ElementsAre("greeter:logged-out:" + ticket_hex("ST-slow"), validating));
  browser.join();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "OK\n");

  ASSERT_TRUE(sent_to_login(signing_in));
  const auto cookies = signing_in->header_values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(greeting(b, cookie_pair(cookies[0])), "");
  EXPECT_THAT(keys(), ElementsAre());
}

// Notices for tickets nobody is signing in with, and validations that end without a
// sign-in, leave nothing in Redis.
TEST_F(SharedSessionsTest, NoticesWithoutAValidationAndRefusedTicketsLeaveNoKeys) {
  const std::size_t a = start_instance();
  for (int notice = 0; notice < 50; ++notice) {
    const auto answer =
        exchange(instances_[a]->port(), logout_notice_bytes("ST-bogus-" + std::to_string(notice)));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "OK\n");
  }
  EXPECT_EQ(redis_.command({"DBSIZE"}), "0");
  cas_.on("/cas/serviceValidate", [](const SeenRequest&) {
    return CannedAnswer{200, cas_failure_body()};
  });
  EXPECT_TRUE(sent_to_login(get(a, "/?ticket=ST-refused")));
  EXPECT_EQ(redis_.command({"DBSIZE"}), "0");
}

TEST_F(SharedSessionsTest, SignOutOnOneInstanceEndsTheSessionOnTheOther) {
  const std::size_t a = start_instance();
  const std::size_t b = start_instance();
  const std::string browser = sign_in(a, "ST-1");
  ASSERT_EQ(greeting(b, browser), "hello, alice\n");

  const auto signed_out = get(b, "/logout", {cookie_line(browser)});
  ASSERT_TRUE(signed_out);
  EXPECT_EQ(signed_out->status, 302);
  EXPECT_TRUE(sent_to_login(get(a, "/", {cookie_line(browser)})));
  // Both entries are gone, not just orphaned.
  EXPECT_EQ(redis_.command({"DBSIZE"}), "0");
}

TEST_F(SharedSessionsTest, SessionsExpireWithTheirKeys) {
  const std::size_t a = start_instance(1s);
  const std::size_t b = start_instance(1s);
  const std::string browser = sign_in(a, "ST-1");
  ASSERT_EQ(greeting(b, browser), "hello, alice\n");
  const std::string ttl = redis_.command({"PTTL", "greeter:ticket-sessions:" + ticket_hex("ST-1")});
  EXPECT_GT(std::stoll(ttl), 0);
  EXPECT_LE(std::stoll(ttl), 1000);

  std::this_thread::sleep_for(1100ms);
  const auto expired = get(b, "/", {cookie_line(browser)});
  ASSERT_TRUE(sent_to_login(expired));
  // Expired like a session never bound: nothing left to expire in the browser.
  EXPECT_FALSE(expired->has_header("Set-Cookie"));
}

// Keys carry the service's prefix and only digests: of the session identifier, a bearer
// secret, and of the ticket, which notices name at any size.
TEST_F(SharedSessionsTest, KeysCarryThePrefixAndOnlyDigests) {
  const std::size_t a = start_instance();
  const std::string browser = sign_in(a, "ST-1");
  ASSERT_FALSE(browser.empty());
  const std::string identifier = browser.substr(browser.find('=') + 1);

  const std::vector<std::string> listed = keys();
  ASSERT_THAT(listed, ElementsAre(MatchesRegex("greeter:session:[0-9a-f]{64}"),
                                  "greeter:ticket-sessions:" + ticket_hex("ST-1")));
  EXPECT_THAT(listed[0], Not(HasSubstr(identifier)));
  // The session carries its ticket's digest and its user, so a greeting is one GET.
  EXPECT_EQ(redis_.command({"GET", listed[0]}), ticket_hex("ST-1") + ":alice");
  EXPECT_EQ(redis_.command({"SMEMBERS", listed[1]}), listed[0] + "\n");

  // A logout leaves the session marked as logged out until it expires, still listed under
  // the ticket for a later sign-in with it.
  ASSERT_EQ(exchange(instances_[a]->port(), logout_notice_bytes("ST-1"))->body, "OK\n");
  EXPECT_EQ(keys(), listed);
  EXPECT_EQ(redis_.command({"GET", listed[0]}), ticket_hex("ST-1") + "!");
  EXPECT_GT(std::stoll(redis_.command({"TTL", listed[0]})), 0);
}

// What a notice sends Redis does not grow with its ticket: one naming an 8 MB ticket costs
// what any other does, and Redis holds nothing more after it.
TEST_F(SharedSessionsTest, NoticeNamingAHugeTicketSendsRedisAFewHundredBytes) {
  const std::size_t a = start_instance();
  const std::string browser = sign_in(a, "ST-1");
  ASSERT_EQ(greeting(a, browser), "hello, alice\n");
  const std::vector<std::string> before = keys();
  const auto bytes_in = [this] {
    const std::string stats = redis_.command({"INFO", "stats"});
    const auto at = stats.find("total_net_input_bytes:");
    return std::stoll(stats.substr(at + std::string_view("total_net_input_bytes:").size()));
  };
  const long long start = bytes_in();
  const auto answer =
      exchange(instances_[a]->port(), logout_notice_bytes(std::string(8'000'000, 'x')));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "OK\n");
  // The notice's script call and the two INFO commands.
  EXPECT_LT(bytes_in() - start, 2048);
  EXPECT_EQ(keys(), before);
  EXPECT_EQ(greeting(a, browser), "hello, alice\n");
}

struct PreviousVersionCase {
  std::string name;
  bool by_notice;  // else by /logout
};

void PrintTo(const PreviousVersionCase& row, std::ostream* out) {
  *out << row.name;
}

class PreviousVersionSessionTest : public SharedSessionsTest,
                                   public ::testing::WithParamInterface<PreviousVersionCase> {};

// A session as the previous version kept it, its ticket whole in its value and in the keys
// that list it, still greets after an upgrade, and a notice or a sign-out still ends it.
TEST_P(PreviousVersionSessionTest, IsGreetedAndSignedOut) {
  const std::size_t a = start_instance();
  const std::string browser = sign_in(a, "ST-1");
  const std::vector<std::string> listed = keys();
  ASSERT_EQ(listed.size(), 2u);
  const std::string& session = listed[0];
  ASSERT_EQ(redis_.command({"DEL", listed[1]}), "1");
  ASSERT_EQ(redis_.command({"SET", session, "4:ST-1bob", "EX", "86400"}), "OK");
  ASSERT_EQ(redis_.command({"SADD", "greeter:ticket-sessions:ST-1", session}), "1");
  ASSERT_EQ(redis_.command({"SET", "greeter:ticket:ST-1", "bob"}), "OK");
  EXPECT_EQ(greeting(a, browser), "hello, bob\n");

  if (GetParam().by_notice) {
    ASSERT_EQ(exchange(instances_[a]->port(), logout_notice_bytes("ST-1"))->body, "OK\n");
    const auto response = get(a, "/", {cookie_line(browser)});
    ASSERT_TRUE(sent_to_login(response));
    EXPECT_THAT(response->header_values("Set-Cookie"), ElementsAre(browser + "; Max-Age=0"));
    EXPECT_THAT(keys(), ElementsAre(session, "greeter:ticket-sessions:ST-1"));
  } else {
    ASSERT_EQ(get(a, "/logout", {cookie_line(browser)})->status, 302);
    EXPECT_TRUE(sent_to_login(get(a, "/", {cookie_line(browser)})));
    EXPECT_THAT(keys(), ElementsAre());
  }
}

INSTANTIATE_TEST_SUITE_P(Endings, PreviousVersionSessionTest,
                         ::testing::Values(PreviousVersionCase{"LogoutNotice", true},
                                           PreviousVersionCase{"SignOut", false}),
                         [](const auto& row) { return row.param.name; });

struct OddUserCase {
  std::string name;
  std::string user;
};

void PrintTo(const OddUserCase& row, std::ostream* out) {
  *out << row.name;
}

class OddUserNameTest : public SharedSessionsTest,
                        public ::testing::WithParamInterface<OddUserCase> {};

// CAS 1.0 answers carry the name as raw bytes, so every byte can reach the store.
TEST_P(OddUserNameTest, UserNameComesBackByteForByte) {
  cas_.on("/cas/serviceValidate", [](const SeenRequest&) { return CannedAnswer{404, ""}; });
  const std::string user = GetParam().user;
  cas_.on("/cas/validate", [user](const SeenRequest&) {
    return CannedAnswer{200, "yes\n" + user + "\n"};
  });
  const std::size_t a = start_instance();
  const std::size_t b = start_instance();
  const std::string browser = sign_in(a, "ST-odd");
  ASSERT_FALSE(browser.empty());
  EXPECT_EQ(greeting(b, browser), "hello, " + user + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Names, OddUserNameTest,
    ::testing::Values(OddUserCase{"Empty", ""},
                      OddUserCase{"NulAndHighBytes", std::string("a\0b\xff\xfe", 5)},
                      OddUserCase{"ProtocolCharacters", "*1\r\n$3\r\nDEL\r\n"},
                      OddUserCase{"Utf8AndBlanks", " J\xc3\xb6rg  M\xc3\xbcller "},
                      OddUserCase{"LineBreaks", "\nalice\r\n"}),
    [](const auto& row) { return row.param.name; });

// Who a browser is cannot be known without Redis: it is asked to come back, neither signed
// out nor sent to a sign-in that would spend a ticket.
TEST_F(SharedSessionsTest, StoppedRedisAnswers503AndSignInsWorkOnceItIsBack) {
  const std::size_t a = start_instance();
  const std::string browser = sign_in(a, "ST-1");
  ASSERT_FALSE(browser.empty());

  redis_.stop();
  for (int request = 0; request < 5; ++request) {
    EXPECT_TRUE(asked_to_retry(get(a, "/", {cookie_line(browser)}))) << request;
    EXPECT_TRUE(asked_to_retry(get(a, "/?ticket=ST-while-down"))) << request;
  }
  const auto health = get(a, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, "ok");

  redis_.start();  // empty: what it held is gone
  const std::string again = sign_in_within(a, 15s);
  ASSERT_FALSE(again.empty());
  // Each I/O thread has a connection of its own, and one may still be pausing before it
  // connects again: meanwhile it asks the browser to come back.
  EXPECT_EQ(greeting_within(a, again, 15s), "hello, alice\n");
}

TEST_F(SharedSessionsTest, StalledRedisCostsARequestOneSecondAtMost) {
  const std::size_t a = start_instance();
  const std::string browser = sign_in(a, "ST-1");
  ASSERT_EQ(greeting(a, browser), "hello, alice\n");

  ASSERT_EQ(redis_.command({"CLIENT", "PAUSE", "2500"}), "OK");
  const auto start = Clock::now();
  const auto response = get(a, "/", {cookie_line(browser)});
  const auto waited = Clock::now() - start;
  EXPECT_TRUE(asked_to_retry(response));
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 2000ms);  // answered before the pause ended

  // Once Redis answers again, so does the session.
  EXPECT_EQ(greeting_within(a, browser, 15s), "hello, alice\n");
}

// The store's scripts go to Redis by digest; a Redis that has forgotten them (restarted,
// failed over, flushed) is sent their text once, and the digests written in the code are
// the ones Redis computes.
TEST_F(SharedSessionsTest, ScriptsRunByDigestAndAreResentWhenRedisForgotThem) {
  const std::size_t a = start_instance();
  // Every script: a sign-in (a validation begun, then the sign-in), a notice, a sign-out
  // and a refused ticket (a validation begun and ended).
  const auto run_each_script = [&](const std::string& round) {
    accept_tickets_for("alice");
    const std::string browser = sign_in(a, "ST-" + round);
    EXPECT_EQ(greeting(a, browser), "hello, alice\n");
    EXPECT_EQ(exchange(instances_[a]->port(), logout_notice_bytes("ST-" + round))->body, "OK\n");
    const std::string other = sign_in(a, "ST-other-" + round);
    EXPECT_EQ(get(a, "/logout", {cookie_line(other)})->status, 302);
    cas_.on("/cas/serviceValidate", [](const SeenRequest&) {
      return CannedAnswer{200, cas_failure_body()};
    });
    EXPECT_TRUE(sent_to_login(get(a, "/?ticket=ST-refused-" + round)));
  };
  ASSERT_EQ(redis_.command({"SCRIPT", "FLUSH"}), "OK");
  run_each_script("1");

  // Each once more: by digest only, and none refused.
  ASSERT_EQ(redis_.command({"CONFIG", "RESETSTAT"}), "OK");
  run_each_script("2");
  const std::string stats = redis_.command({"INFO", "commandstats"});
  EXPECT_THAT(stats, Not(HasSubstr("cmdstat_eval:"))) << stats;
  // Two per sign-in, one per notice and sign-out, two for the refused ticket; greetings
  // are plain GETs.
  EXPECT_THAT(stats, ContainsRegex("cmdstat_evalsha:calls=8,[^\n]*,failed_calls=0")) << stats;
}

// Whatever else holds the keys, a reply of the wrong type reads as "not there".
TEST_F(SharedSessionsTest, KeysOfAnotherTypeReadAsMissing) {
  const std::size_t a = start_instance();
  const std::string browser = sign_in(a, "ST-1");
  ASSERT_EQ(greeting(a, browser), "hello, alice\n");
  // A session key of another type: the browser is bound to nothing, so nothing to expire.
  const std::string other = sign_in(a, "ST-2");
  std::istringstream listed(redis_.command({"KEYS", "greeter:session:*"}));
  for (std::string key; std::getline(listed, key);) {
    ASSERT_EQ(redis_.command({"DEL", key}), "1");
    ASSERT_EQ(redis_.command({"HSET", key, "ticket", "ST-2"}), "1");
  }
  const auto unbound = get(a, "/", {cookie_line(other)});
  EXPECT_TRUE(sent_to_login(unbound));
  EXPECT_FALSE(unbound->has_header("Set-Cookie"));
}

}  // namespace
}  // namespace greeter::testing
