// Logout notices from the CAS server over real sockets: which requests are notices, what
// they answer, and how the signed-out browser finds out.
#include "tests/backend/service_fixture.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace greeter::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Compared as a whole by the service: the recognition rows below show that a charset parameter or
// a capital letter is enough to stop a form post from being a notice.
constexpr std::string_view kFormType = "application/x-www-form-urlencoded";
// 10 * 1024 * 1024 bytes. A form body of exactly this size is still read for fields; one byte more
// and none of its fields count.
constexpr std::size_t kFormBodyLimit = 10'485'760;

// With only the ticket given, the defaults make a document the service accepts, so a test changes
// just the one part it is about. The ticket has to stay the first member, because the tests write
// NoticeDocument{"ST-1"}. Values go into the text without XML escaping, so they must not contain
// markup characters.
struct NoticeDocument {
  std::string ticket;
  std::string issue_instant_attribute = " IssueInstant=\"2024-01-02T03:04:05Z\"";
  std::string protocol_namespace = "urn:oasis:names:tc:SAML:2.0:protocol";

  // Root and SessionIndex both use the samlp prefix, so changing protocol_namespace moves the two
  // together into another namespace while their written names stay the same.
  std::string xml() const {
    return "<samlp:LogoutRequest xmlns:samlp=\"" + protocol_namespace +
           "\" ID=\"LR-1\" Version=\"2.0\"" + issue_instant_attribute +
           "><saml:NameID xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\">@NOT_USED@"
           "</saml:NameID><samlp:SessionIndex>" +
           ticket + "</samlp:SessionIndex></samlp:LogoutRequest>";
  }
};

// Form encoding: everything but unreserved characters escaped, the blank as "+".
std::string form_encoded(std::string_view text) {
  std::string encoded;
  for (const char c : text) {
    // Through unsigned char, because std::isalnum is undefined for negative values and a negative
    // char would print as more than two hex digits.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '_' || c == '.' || c == '~') {
      encoded += c;
    } else if (c == ' ') {
      encoded += '+';
    } else {
      // Room for the percent sign, two digits and the terminator: '<' is 0x3C and becomes "%3C".
      char escape[4];
      std::snprintf(escape, sizeof escape, "%%%02X", byte);
      encoded += escape;
    }
  }
  return encoded;
}

// The bare form field, without a leading "?" or "&", so that it serves both as a whole body and as
// a query string after "/?".
std::string notice_body(std::string_view ticket) {
  return "logoutRequest=" + form_encoded(NoticeDocument{std::string(ticket)}.xml());
}

std::string notice_bytes(std::string_view target, std::string_view body,
                         std::string_view content_type = kFormType) {
  return request_bytes("POST", target, {"Content-Type: " + std::string(content_type)},
                       "example.test:8080", body);
}

// Takes a bare name=value pair, as cookie_pair returns it; attributes such as Max-Age belong only
// in Set-Cookie.
std::string cookie_line(std::string_view pair) {
  return "Cookie: " + std::string(pair);
}

// The user name the fake CAS names is the ticket itself, so a greeting tells which
// ticket a browser is bound to.
void accept_tickets_as_their_user(FakeCasServer& cas) {
  cas.on("/cas/serviceValidate", [](const SeenRequest& request) {
    // The added "&" lets a ticket in first place match too, and it shifts every position by one,
    // so the match position is where "ticket=" starts in the unshifted query. For
    // "service=x&ticket=ST-1" the match is at 10, and 10 + 7 is where "ST-1" begins.
    const auto at = ("&" + request.query).find("&ticket=");
    std::string ticket = at == std::string::npos ? "" : request.query.substr(at + 7);
    // Drops any parameters after the ticket. Without a further "&", find gives npos and the whole
    // rest is kept.
    ticket = ticket.substr(0, ticket.find('&'));
    return CannedAnswer{200, cas_success_body(ticket)};
  });
}

// An ASSERT in a helper leaves only the helper, so the calling test goes on after a missing
// answer. The concurrent tests below depend on this where a thread must still be joined.
void expect_ok_answer(const std::optional<ReceivedResponse>& response) {
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "OK\n");
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->header("Content-Length"), "3");
  // The sender of a notice is no browser, so unlike other requests without a cookie it must not be
  // given a session.
  EXPECT_FALSE(response->has_header("Set-Cookie"));
}

class SingleLogoutFixture : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Installed after the base has set up. Tests that need slow validations replace this handler
    // with their own.
    accept_tickets_as_their_user(cas_);
  }

  // What the browser's next request to "/" shows of its session.
  std::optional<ReceivedResponse> next_request(std::string_view browser) {
    return get("/", {cookie_line(browser)});
  }

  // No answer at all counts as not signed in, the same as a redirect.
  bool is_signed_in(std::string_view browser) {
    const auto response = next_request(browser);
    return response && response->status == 200;
  }

  // The orphaned browser's next request: its cookie expired once and the login redirect.
  void expect_orphaned(std::string_view browser) {
    // An orphaned browser still has a session, but the ticket behind it is gone. That differs from
    // a browser that signed out itself: its session is gone too, and it gets the redirect without
    // any Set-Cookie.
    const auto response = next_request(browser);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 302);
    EXPECT_EQ(response->header("Location"),
              cas_.base_url() + "/login?service=http%3A%2F%2Fexample.test%3A8080%2F");
    EXPECT_THAT(response->header_values("Set-Cookie"),
                ElementsAre(std::string(browser) + "; Max-Age=0"));
  }
};

// Each TEST_P of this class runs once for every store that each_session_store() yields, so its
// expectations have to hold for all of them alike.
class SingleLogoutTest : public OverEachStore<SingleLogoutFixture> {};
INSTANTIATE_TEST_SUITE_P(Stores, SingleLogoutTest, each_session_store(), session_store_name);

struct NoticePath {
  std::string name;
  std::string target;
};

void PrintTo(const NoticePath& row, std::ostream* out) {
  *out << row.name;
}

class NoticePathTest : public RowsOverEachStore<SingleLogoutFixture, NoticePath> {};

TEST_P(NoticePathTest, NoticeOnAnyPathSignsTheBrowserOut) {
  const std::string browser = sign_in("ST-1");
  // Checked before the notice, so that the orphaned state afterwards can only come from the notice
  // and not from a sign-in that never worked.
  ASSERT_TRUE(is_signed_in(browser));
  expect_ok_answer(exchange(port(), notice_bytes(row().target, notice_body("ST-1"))));
  expect_orphaned(browser);
}

INSTANTIATE_TEST_SUITE_P(Paths, NoticePathTest,
                         rows_over_each_store(::testing::Values(
                             NoticePath{"Root", "/"}, NoticePath{"Healthz", "/healthz"},
                             NoticePath{"NoSuchPage", "/no/such/page"},
                             NoticePath{"Logout", "/logout"})),
                         row_and_store_name<NoticePath>);

// One request, and whether it must be taken as a notice. The browser is signed in with ST-1 in
// every row, so a row that is no notice must leave that browser signed in.
struct RecognitionCase {
  std::string name;
  std::string method;
  std::string target;  // "{notice}" stands for the encoded document
  std::string content_type;
  std::string body;  // likewise
  bool is_notice;
};

// Test listings show the row by its name.
void PrintTo(const RecognitionCase& row, std::ostream* out) {
  *out << row.name;
}

class NoticeRecognitionTest : public RowsOverEachStore<SingleLogoutFixture, RecognitionCase> {};

TEST_P(NoticeRecognitionTest, OnlyFormPostsWithAFirstNonEmptyFieldAreNotices) {
  const RecognitionCase& row = this->row();
  const std::string browser = sign_in("ST-1");
  ASSERT_TRUE(is_signed_in(browser));

  const std::string document = form_encoded(NoticeDocument{"ST-1"}.xml());
  // Replaces the first placeholder only, 8 being the length of "{notice}", so a row may use it
  // once in its target and once in its body. Text without one, such as "/", passes through
  // unchanged.
  const auto fill = [&document](std::string text) {
    const auto at = text.find("{notice}");
    if (at != std::string::npos) text.replace(at, 8, document);
    return text;
  };
  const auto response = exchange(
      port(), request_bytes(row.method, fill(row.target), {"Content-Type: " + row.content_type},
                            "example.test:8080", fill(row.body)));
  if (row.is_notice) {
    expect_ok_answer(response);
    expect_orphaned(browser);
    return;
  }
  // Not a notice: the gate and the router handle it like any request from a new browser.
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  // The request carried no cookie, so the gate starts a session for it, which is the one
  // Set-Cookie. That the browser of ST-1 is still signed in shows that the document in the request
  // was not acted on.
  EXPECT_THAT(response->header_values("Set-Cookie"), SizeIs(1));
  EXPECT_TRUE(is_signed_in(browser));
}

// Body fields come before query fields and only the first logoutRequest value counts, so an empty
// one in the body hides a filled one in the query. A pair containing a semicolon is dropped whole.
// Method and content type have to match exactly, which is why "post" and "Application/..." are
// ordinary requests.
INSTANTIATE_TEST_SUITE_P(
    Requests, NoticeRecognitionTest,
    rows_over_each_store(::testing::Values(
        RecognitionCase{"FieldInBody", "POST", "/", std::string(kFormType),
                        "logoutRequest={notice}", true},
        RecognitionCase{"FieldOnlyInQuery", "POST", "/?logoutRequest={notice}",
                        std::string(kFormType), "", true},
        RecognitionCase{"BodyFieldComesBeforeQueryField", "POST", "/?logoutRequest={notice}",
                        std::string(kFormType), "logoutRequest=", false},
        RecognitionCase{"FirstValueEmptyLaterSet", "POST", "/", std::string(kFormType),
                        "logoutRequest=&logoutRequest={notice}", false},
        RecognitionCase{"PairWithSemicolonSkipped", "POST", "/", std::string(kFormType),
                        "logoutRequest={notice};x", false},
        RecognitionCase{"CharsetParameter", "POST", "/", std::string(kFormType) + "; charset=utf-8",
                        "logoutRequest={notice}", false},
        RecognitionCase{"ContentTypeInOtherCase", "POST", "/", "Application/x-www-form-urlencoded",
                        "logoutRequest={notice}", false},
        RecognitionCase{"MethodInLowerCase", "post", "/", std::string(kFormType),
                        "logoutRequest={notice}", false},
        RecognitionCase{"PutIsNoNotice", "PUT", "/", std::string(kFormType),
                        "logoutRequest={notice}", false})),
    row_and_store_name<RecognitionCase>);

struct DocumentCase {
  std::string name;
  NoticeDocument document;
  bool accepted;
};

void PrintTo(const DocumentCase& row, std::ostream* out) {
  *out << row.name;
}

// How each logout document reads is tabled in logout_request_test.cpp; these rows take an
// accepted document and two refused ones through the service.
class NoticeDocumentTest : public RowsOverEachStore<SingleLogoutFixture, DocumentCase> {};

// A refused document is still recognised as a notice: it gets an error of its own instead of the
// login redirect, and it must leave the session as it was.
TEST_P(NoticeDocumentTest, AcceptedDocumentLogsOutAndRefusedOneAnswers500) {
  const std::string browser = sign_in("ST-1");
  ASSERT_TRUE(is_signed_in(browser));
  const auto response =
      exchange(port(), notice_bytes("/", "logoutRequest=" + form_encoded(row().document.xml())));
  if (row().accepted) {
    expect_ok_answer(response);
    expect_orphaned(browser);
    return;
  }
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  EXPECT_EQ(response->header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(response->header("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(response->has_header("Set-Cookie"));
  // More than the final newline alone: the error answer has to carry some text.
  EXPECT_GT(response->body.size(), 1u);
  EXPECT_EQ(response->body.back(), '\n');
  EXPECT_TRUE(is_signed_in(browser));
}

// Always for ST-1, the ticket NoticeDocumentTest signs in with; another ticket would make an
// accepted row fail, as the browser would stay signed in.
NoticeDocument with_instant(std::string instant) {
  NoticeDocument document{"ST-1"};
  // The leading blank separates this attribute from Version in the start tag.
  document.issue_instant_attribute = " IssueInstant=\"" + instant + "\"";
  return document;
}

DocumentCase accepted(std::string name, NoticeDocument document) {
  return DocumentCase{std::move(name), std::move(document), true};
}

DocumentCase refused(std::string name, NoticeDocument document) {
  return DocumentCase{std::move(name), std::move(document), false};
}

INSTANTIATE_TEST_SUITE_P(Documents, NoticeDocumentTest,
                         rows_over_each_store(::testing::Values(
                             accepted("OffsetWithColon", with_instant("2024-01-02T03:04:05+02:00")),
                             refused("NoZone", with_instant("2024-01-02T03:04:05")),
                             refused("RootInOtherNamespace",
                                     [] {
                                       // Built in a lambda called on the spot, since only one
                                       // member differs from the defaults. The root is still
                                       // called LogoutRequest and the XML stays well formed, so
                                       // the namespace is the sole reason for the refusal.
                                       NoticeDocument document{"ST-1"};
                                       document.protocol_namespace =
                                           "urn:oasis:names:tc:SAML:2.0:assertion";
                                       return document;
                                     }()))),
                         row_and_store_name<DocumentCase>);

TEST_P(SingleLogoutTest, MalformedDocumentAnswers500) {
  const std::string browser = sign_in("ST-1");
  // Decodes to "<not xml". The field is not empty, so the request counts as a notice and fails
  // only when its document is read.
  const auto response = exchange(port(), notice_bytes("/", "logoutRequest=%3Cnot+xml"));
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 500);
  EXPECT_TRUE(is_signed_in(browser));
}

// The sender learns nothing about whether the ticket existed: the answer is the same as for a
// known one, and other sessions stay untouched.
TEST_P(SingleLogoutTest, NoticeForUnknownTicketIsAcknowledged) {
  const std::string browser = sign_in("ST-1");
  expect_ok_answer(exchange(port(), notice_bytes("/", notice_body("ST-unknown"))));
  EXPECT_TRUE(is_signed_in(browser));
}

// The sign-in completes after the notice was acknowledged: it must not undo the notice.
TEST_P(SingleLogoutTest, NoticeDuringValidationKeepsTheSignInFromSigningIn) {
  // Replaces the fixture's handler. The delay keeps the validation open long enough for the notice
  // to be sent and answered while the sign-in is still waiting.
  cas_.on("/cas/serviceValidate", [](const SeenRequest&) {
    return CannedAnswer{.body = cas_success_body("alice"), .delay = 300ms};
  });
  // Written by the browser thread and read only after join, so it needs no lock.
  std::optional<ReceivedResponse> signing_in;
  std::thread browser([&] { signing_in = get("/?ticket=ST-slow"); });
  // Waits until the CAS server has seen the validation request. A notice sent earlier would test a
  // logout before the sign-in rather than one during it. The deadline keeps a sign-in that never
  // reaches the server from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (validations() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  expect_ok_answer(exchange(port(), notice_bytes("/", notice_body("ST-slow"))));
  browser.join();

  ASSERT_TRUE(signing_in);
  EXPECT_EQ(signing_in->status, 302);
  const auto cookies = signing_in->header_values("Set-Cookie");
  // The first cookie starts the session and the second expires that same session at once, since
  // the ticket could no longer be recorded when the validation came back.
  ASSERT_THAT(cookies, SizeIs(2));
  EXPECT_EQ(cookies[1], cookie_pair(cookies[0]) + "; Max-Age=0");
  EXPECT_FALSE(is_signed_in(cookie_pair(cookies[0])));
}

TEST_P(SingleLogoutTest, SignOutOfOrphanedSessionExpiresTheCookieTwice) {
  const std::string browser = sign_in("ST-1");
  expect_ok_answer(exchange(port(), notice_bytes("/", notice_body("ST-1"))));
  const auto response = get("/logout", {cookie_line(browser)});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 302);
  EXPECT_EQ(response->header("Location"), cas_.base_url() + "/logout");
  // The two headers are identical: an orphaned session costs one expiry on any request, as
  // expect_orphaned shows, and signing out adds another.
  EXPECT_THAT(response->header_values("Set-Cookie"),
              ElementsAre(browser + "; Max-Age=0", browser + "; Max-Age=0"));
}

TEST_P(SingleLogoutTest, OrphanedBrowserWithNewTicketGetsAFreshIdentifier) {
  const std::string browser = sign_in("ST-1");
  expect_ok_answer(exchange(port(), notice_bytes("/", notice_body("ST-1"))));

  const auto response = get("/?ticket=ST-2", {cookie_line(browser)});
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "hello, ST-2\n");
  const auto cookies = response->header_values("Set-Cookie");
  ASSERT_THAT(cookies, SizeIs(2));
  // Order matters here: browsers apply Set-Cookie headers in turn, so the expiry of the old
  // identifier has to come before the new cookie, or it would delete the new one.
  EXPECT_EQ(cookies[0], browser + "; Max-Age=0");
  EXPECT_EQ(cookies[1], cookie_pair(cookies[1]) + "; Max-Age=86400");
  // The old identifier is not bound to the new ticket; the session starts over under another one.
  EXPECT_NE(cookie_pair(cookies[1]), browser);
  EXPECT_TRUE(is_signed_in(cookie_pair(cookies[1])));
}

// The body size is the exact number of bytes sent. With field_in_query the notice stands in the
// query as well as in the body.
struct BodyLimitCase {
  std::string name;
  std::size_t body_size;
  bool field_in_query;
  bool is_notice;
};

void PrintTo(const BodyLimitCase& row, std::ostream* out) {
  *out << row.name;
}

class FormBodyLimitTest : public RowsOverEachStore<SingleLogoutFixture, BodyLimitCase> {};

TEST_P(FormBodyLimitTest, FormBodyBeyondTheLimitContributesNoFields) {
  const std::string ticket = "ST-" + row().name;
  const std::string browser = sign_in(ticket);
  ASSERT_TRUE(is_signed_in(browser));

  // The real field comes first and a second, well-formed field is stretched to reach the exact
  // size. The limit therefore decides the outcome, not a missing or broken notice field. body_size
  // has to exceed the length of this prefix, or resize would cut into the notice.
  std::string body = notice_body(ticket) + "&padding=";
  body.resize(row().body_size, 'p');
  const std::string target = row().field_in_query ? "/?" + notice_body(ticket) : "/";
  TestConnection connection(port());
  connection.send(notice_bytes(target, body));
  const auto response = connection.receive();
  ASSERT_TRUE(response);
  if (row().is_notice) {
    EXPECT_EQ(response->body, "OK\n");
    expect_orphaned(browser);
  } else {
    EXPECT_EQ(response->status, 302);
    EXPECT_THAT(response->header_values("Set-Cookie"), SizeIs(1));
    EXPECT_TRUE(is_signed_in(browser));
  }
  // Whatever the server did with the unread rest, the connection is usable or closed.
  connection.send(request_bytes("GET", "/healthz"));
  const auto next = connection.receive();
  if (next) {
    EXPECT_EQ(next->status, 200);
    EXPECT_EQ(next->body, "ok");
  } else {
    EXPECT_TRUE(connection.closed_by_server());
  }
}

// One byte over the limit, the body's notice is ignored and the post is an ordinary request. In
// the last row the same oversized body contributes nothing, so the field in the query becomes the
// first one and the request is a notice again.
INSTANTIATE_TEST_SUITE_P(Bodies, FormBodyLimitTest,
                         rows_over_each_store(::testing::Values(
                             BodyLimitCase{"AtTheLimit", kFormBodyLimit, false, true},
                             BodyLimitCase{"OneByteOver", kFormBodyLimit + 1, false, false},
                             BodyLimitCase{"OverWithFieldInQuery", kFormBodyLimit + 1, true,
                                           true})),
                         row_and_store_name<BodyLimitCase>);

TEST_P(SingleLogoutTest, NoticeWaitingForContinueIsRead) {
  const std::string browser = sign_in("ST-1");
  const std::string body = notice_body("ST-1");
  TestConnection connection(port());
  // Only the head is sent. The body is held back until the interim answer arrives, so a server
  // that waited for the body without answering 100 would fail here.
  connection.send(
      "POST / HTTP/1.1\r\nHost: example.test:8080\r\nContent-Type: " + std::string(kFormType) +
      "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n");
  const auto interim = connection.receive();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  connection.send(body);
  expect_ok_answer(connection.receive());
  expect_orphaned(browser);
}

TEST_P(SingleLogoutTest, ChunkedNoticeIsRead) {
  const std::string browser = sign_in("ST-1");
  const std::string body = notice_body("ST-1");
  // The cut falls inside the value: "logoutRequest=" has 14 characters, so the first chunk ends in
  // "%3Csam". The document can be read only if the chunks are joined before the form is parsed.
  const std::string first = body.substr(0, 20);
  const std::string rest = body.substr(20);
  char sizes[2][32];
  // Chunk sizes are hexadecimal: 20 bytes are announced as "14".
  std::snprintf(sizes[0], sizeof sizes[0], "%zx\r\n", first.size());
  std::snprintf(sizes[1], sizeof sizes[1], "%zx\r\n", rest.size());
  const std::string request =
      "POST /healthz HTTP/1.1\r\nHost: example.test:8080\r\nContent-Type: " +
      std::string(kFormType) + "\r\nTransfer-Encoding: chunked\r\n\r\n" + sizes[0] + first +
      "\r\n" + sizes[1] + rest + "\r\n0\r\n\r\n";
  expect_ok_answer(exchange(port(), request));
  expect_orphaned(browser);
}

// Many browsers sign in, are logged out by notices or sign out themselves, all at once.
// Each round's later steps only remove entries, so whatever their interleaving, every
// browser's final state follows from the events alone.
TEST_P(SingleLogoutTest, ConcurrentSignInsNoticesAndSignOutsLeaveConsistentState) {
  // 8 threads with 12 browsers each make 96 sign-ins per round, 384 over the four rounds, besides
  // the extra new browsers.
  constexpr int kThreads = 8;
  constexpr int kBrowsers = 12;  // per thread and round
  constexpr int kRounds = 4;
  enum class Event { Keep, Notice, SignOut, NewBrowser };
  struct Browser {
    std::string ticket;
    Event event = Event::Keep;
    std::string cookie;
  };

  std::mutex problems_mutex;
  std::vector<std::string> problems;
  const auto report = [&](std::string problem) {
    std::lock_guard lock(problems_mutex);
    // Capped so that one broken step does not flood the failure message with hundreds of lines.
    if (problems.size() < 20) problems.push_back(std::move(problem));
  };
  // Joining every thread makes each call a barrier: no step starts before all requests of the
  // previous one have been answered. The final check relies on this, because it derives the
  // expected state without knowing any order within a step.
  const auto in_parallel = [](const auto& work) {
    std::vector<std::thread> threads;
    for (int thread = 0; thread < kThreads; ++thread) threads.emplace_back(work, thread);
    for (auto& thread : threads) thread.join();
  };

  const auto started = std::chrono::steady_clock::now();
  for (int round = 0; round < kRounds; ++round) {
    const std::string prefix = "ST-" + std::to_string(round) + "-";
    // Threads t and t+4 share the tickets of their upper half of browsers, with the events
    // shifted, so one holder's notice or sign-out orphans the other.
    std::vector<std::vector<Browser>> browsers(kThreads, std::vector<Browser>(kBrowsers));
    for (int thread = 0; thread < kThreads; ++thread) {
      for (int index = 0; index < kBrowsers; ++index) {
        // Indexes 6 to 11. For these, threads 0 and 4 use one ticket, threads 1 and 5 the next,
        // and so on; indexes 0 to 5 have a ticket of their own.
        const bool shared = index >= kBrowsers / 2;
        Browser& browser = browsers[thread][index];
        browser.ticket =
            shared ? prefix + "shared-" + std::to_string(thread % 4) + "-" + std::to_string(index)
                   : prefix + std::to_string(thread) + "-" + std::to_string(index);
        const int shift = shared && thread >= 4 ? 1 : 0;
        // For index 6, thread 0 gets 6 % 4, a sign-out, and thread 4 gets 7 % 4, a new browser.
        // The sign-out removes the shared ticket, so thread 4's browser, which did nothing to its
        // own session, must end up orphaned.
        browser.event = static_cast<Event>((index + shift) % 4);
      }
    }
    std::atomic<int> new_browsers_greeted{0};

    in_parallel([&](int thread) {
      for (Browser& browser : browsers[thread]) {
        const auto response = get("/?ticket=" + browser.ticket);
        if (!response || response->body != "hello, " + browser.ticket + "\n") {
          report("sign-in with " + browser.ticket + " failed");
          // The cookie stays empty, and the final check skips this browser because its failure has
          // already been reported.
          continue;
        }
        const auto cookies = response->header_values("Set-Cookie");
        if (!cookies.empty()) browser.cookie = cookie_pair(cookies.back());
      }
    });
    in_parallel([&](int thread) {
      for (int index = 0; index < kBrowsers; ++index) {
        const Browser& browser = browsers[thread][index];
        switch (browser.event) {
          case Event::Keep: break;
          case Event::Notice: {
            const auto response = exchange(port(), notice_bytes("/", notice_body(browser.ticket)));
            if (!response || response->body != "OK\n") report("notice for " + browser.ticket);
            break;
          }
          case Event::SignOut: {
            const auto response = get("/logout", {cookie_line(browser.cookie)});
            if (!response || response->status != 302) report("sign-out of " + browser.ticket);
            break;
          }
          // Signs in an additional browser with a ticket nobody else uses, so sign-ins are
          // recorded while others are removed. The listed browser keeps its own cookie and is
          // checked later like one with Keep.
          case Event::NewBrowser: {
            const std::string ticket =
                prefix + "new-" + std::to_string(thread) + "-" + std::to_string(index);
            const auto response = get("/?ticket=" + ticket);
            if (response && response->body == "hello, " + ticket + "\n") ++new_browsers_greeted;
            break;
          }
        }
      }
    });

    // Collected by ticket and not by browser, because a removal through one holder affects the
    // other holder too.
    std::set<std::string> removed_tickets;
    for (const auto& per_thread : browsers) {
      for (const Browser& browser : per_thread) {
        if (browser.event == Event::Notice || browser.event == Event::SignOut) {
          removed_tickets.insert(browser.ticket);
        }
      }
    }
    in_parallel([&](int thread) {
      for (const Browser& browser : browsers[thread]) {
        if (browser.cookie.empty()) continue;
        const auto response = get("/", {cookie_line(browser.cookie)});
        if (!response) {
          report("no answer for " + browser.ticket);
          continue;
        }
        const auto cookies = response->header_values("Set-Cookie");
        bool as_expected = false;
        // Has to come before the lookup in removed_tickets, which contains this ticket as well.
        // After its own sign-out the session is gone, so there is no cookie left to expire,
        // whatever happened to the ticket.
        if (browser.event == Event::SignOut) {
          as_expected = response->status == 302 && cookies.empty();
        } else if (removed_tickets.contains(browser.ticket)) {
          as_expected = response->status == 302 && cookies.size() == 1 &&
                        cookies[0] == browser.cookie + "; Max-Age=0";
        } else {
          as_expected = response->body == "hello, " + browser.ticket + "\n" && cookies.empty();
        }
        if (!as_expected) {
          report("browser of " + browser.ticket + " answered " + std::to_string(response->status));
        }
      }
    });
    // A quarter of the browsers, 3 of 12 per thread and 24 per round. The shift does not change
    // this: indexes 3, 7 and 11 become 3, 6 and 10.
    EXPECT_EQ(new_browsers_greeted.load(), kThreads * kBrowsers / 4) << "round " << round;
  }
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

// What happened to one ticket, and when: its interval on the test's clock.
struct TicketEvent {
  int ticket = 0;
  bool records = false;  // a sign-in recorded it; otherwise a notice or sign-out removed it
  bool marks = false;    // a notice: later sign-ins with the ticket record nothing for a while
  // Taken before the request is sent and after its answer is in, so the change in the store
  // happened somewhere in between. Two events have a certain order only if one ended before the
  // other started.
  Clock::time_point started;
  Clock::time_point ended;
};

// Whether the ticket is signed in after all its events: known when every event that could
// have been the last (none began after it ended) agrees; nullopt when their order is open.
std::optional<bool> ticket_alive_after(const std::vector<TicketEvent>& events, int ticket) {
  // A sign-in from 0 to 5 and a notice from 6 to 8 give false, as only the notice can be last. If
  // the notice runs from 3 to 8 instead, either could be last and they disagree, so the result is
  // nullopt.
  std::optional<bool> alive;
  bool open = false;
  for (const TicketEvent& event : events) {
    if (event.ticket != ticket) continue;
    const bool could_be_last = std::none_of(events.begin(), events.end(), [&](const auto& other) {
      return other.ticket == ticket && other.started > event.ended;
    });
    if (!could_be_last) continue;
    // Candidates that agree leave the answer known even when their order is not. One disagreement
    // settles it as open, whatever the remaining events say.
    if (alive && *alive != event.records) open = true;
    alive = event.records;
  }
  if (open) return std::nullopt;
  return alive;
}

// Browsers sign in, sign out and are logged out by notices all at once, on tickets that
// many browsers share, with no pause between the kinds of event. Each browser belongs to
// one thread, so its own events are ordered; the events on a ticket come from all threads.
// Afterwards every browser must be in the state its ticket's last event says, wherever the
// events' times tell which one was last. A notice also keeps later sign-ins with its
// ticket from recording it; such a refused sign-in changes nothing, so it is no event.
TEST_P(SingleLogoutTest, InterleavedEventsOnSharedTicketsLeaveEachBrowserAsTheLastOneSays) {
  constexpr int kThreads = 8;
  constexpr int kBrowsersPerThread = 4;
  constexpr int kTickets = 12;
#if defined(GREETER_SANITIZED)
  constexpr int kEventsPerThread = 120;
#else
  constexpr int kEventsPerThread = 250;
#endif
  // Takes the combined number of slot and generation, not the bare slot: slot 3 in generation 2 is
  // "ST-storm-3002".
  const auto ticket_name = [](int ticket) { return "ST-storm-" + std::to_string(ticket); };
  struct Browser {
    std::string cookie;  // empty: the browser holds none
    int ticket = -1;     // the ticket its cookie's session is bound to
  };

  std::mutex mutex;
  std::vector<TicketEvent> events;           // guarded by mutex
  std::vector<std::string> problems;         // guarded by mutex
  std::vector<TicketEvent> failed_sign_ins;  // guarded by mutex
  const auto note = [&](TicketEvent event) {
    std::lock_guard lock(mutex);
    events.push_back(event);
  };
  const auto report = [&](std::string problem) {
    std::lock_guard lock(mutex);
    if (problems.size() < 20) problems.push_back(std::move(problem));
  };
  // Each thread touches only its own row, so the browsers need no lock. After the join the main
  // thread reads them all.
  std::vector<std::vector<Browser>> browsers(kThreads, std::vector<Browser>(kBrowsersPerThread));
  // Validations that take a moment, so that notices and sign-outs land in the middle of them.
  cas_.on("/cas/serviceValidate", [](const SeenRequest& request) {
    // Takes everything after "&ticket=", so it counts on the ticket being the last parameter and
    // on another one standing before it.
    const std::string ticket = request.query.substr(request.query.find("&ticket=") + 8);
    return CannedAnswer{.body = cas_success_body(ticket), .delay = 3ms};
  });

  const auto sign_in_event = [&](Browser& browser, int ticket) {
    const auto started = Clock::now();
    // Sent without the browser's old cookie, so every sign-in starts a new session. The earlier
    // one is forgotten here but stays on the server.
    const auto response = get("/?ticket=" + ticket_name(ticket));
    const TicketEvent event{ticket, true, false, started, Clock::now()};
    const auto cookies =
        response ? response->header_values("Set-Cookie") : std::vector<std::string>{};
    if (response && response->body == "hello, " + ticket_name(ticket) + "\n" &&
        cookies.size() == 1) {
      // Only a sign-in that was greeted recorded its ticket, so only that one may count as a
      // possible last event.
      note(event);
      browser = Browser{cookie_pair(cookies[0]), ticket};
    } else if (response && response->status == 302 && cookies.size() == 2 &&
               cookies[1] == cookie_pair(cookies[0]) + "; Max-Age=0") {
      // Logged out while being validated, or refused by a notice's mark: the cookie was
      // expired at once, and the ticket is as the removal left it.
      browser = Browser{};
      std::lock_guard lock(mutex);
      failed_sign_ins.push_back(event);
    } else {
      report("sign-in with " + ticket_name(ticket) + " answered wrongly");
    }
  };
  const auto sign_out_event = [&](Browser& browser) {
    if (browser.cookie.empty()) return;
    const auto started = Clock::now();
    const auto response = get("/logout", {cookie_line(browser.cookie)});
    // Noted before the answer is judged, since the request may have removed the ticket even if its
    // answer is wrong. The removal reaches every browser that shares the ticket.
    note(TicketEvent{browser.ticket, false, false, started, Clock::now()});
    const auto cookies =
        response ? response->header_values("Set-Cookie") : std::vector<std::string>{};
    // Only the last cookie is compared, because an orphaned session is expired twice on sign-out
    // and a live one may get a single expiry.
    if (!response || response->status != 302 || cookies.empty() ||
        cookies.back() != browser.cookie + "; Max-Age=0") {
      report("sign-out of " + ticket_name(browser.ticket) + " answered wrongly");
    }
    browser = Browser{};
  };
  // A notice refuses its ticket to later sign-ins, as a CAS server spends a ticket once:
  // after one, sign-ins on that slot move on to a fresh ticket (slot * 1000 + generation).
  std::array<std::atomic<int>, kTickets> generations{};
  const auto current_ticket = [&](int slot) { return slot * 1000 + generations[slot].load(); };
  const auto notice_event = [&](int ticket) {
    const auto started = Clock::now();
    const auto response = exchange(port(), notice_bytes("/", notice_body(ticket_name(ticket))));
    note(TicketEvent{ticket, false, true, started, Clock::now()});
    if (!response || response->body != "OK\n") report("notice for " + ticket_name(ticket));
    int generation = ticket % 1000;
    // Moves the slot on only if it is still at the generation this notice was for. Two notices for
    // ticket 3002 together advance slot 3 from 2 to 3, not to 4. Splitting the number this way
    // needs generations to stay below 1000.
    generations[ticket / 1000].compare_exchange_strong(generation, generation + 1);
  };

  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      // Seeded with the thread number, so each thread draws the same numbers in every run; only
      // the interleaving of the threads varies.
      std::mt19937 random(static_cast<unsigned>(thread));
      for (int step = 0; step < kEventsPerThread; ++step) {
        Browser& browser = browsers[thread][random() % kBrowsersPerThread];
        // Another thread may retire this ticket between this read and the request. Such a late
        // sign-in meets the notice's mark and ends up among the failed ones.
        const int ticket = current_ticket(static_cast<int>(random() % kTickets));
        // Two in ten steps sign out, three send a notice and five sign in, so browsers with a
        // cookie remain to be checked at the end.
        switch (random() % 10) {
          case 0:
          case 1: sign_out_event(browser); break;
          case 2:
          case 3:
          case 4: notice_event(ticket); break;
          default: sign_in_event(browser, ticket);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const double storm_seconds = std::chrono::duration<double>(Clock::now() - started).count();

  // A sign-in that ended logged out had a removal of its ticket land during it, or came
  // after a notice for it.
  for (const TicketEvent& failed : failed_sign_ins) {
    // A sign-out explains the failure only if the two overlapped, because it leaves no mark. A
    // notice explains it even if it ended earlier: with the sign-in from 3 to 6, a notice from 0
    // to 2 is enough and a sign-out from 0 to 2 is not.
    const bool removal_during = std::any_of(events.begin(), events.end(), [&](const auto& event) {
      return event.ticket == failed.ticket && !event.records && event.started < failed.ended &&
             (event.ended > failed.started || event.marks);
    });
    if (!removal_during) report("sign-in with " + ticket_name(failed.ticket) + " lost alone");
  }
  int known = 0;
  int open = 0;
  for (const auto& per_thread : browsers) {
    for (const Browser& browser : per_thread) {
      if (browser.cookie.empty()) continue;
      const auto response = get("/", {cookie_line(browser.cookie)});
      if (!response) {
        report("no answer for the browser of " + ticket_name(browser.ticket));
        continue;
      }
      const bool greeted = response->body == "hello, " + ticket_name(browser.ticket) + "\n" &&
                           !response->has_header("Set-Cookie");
      const bool sent_to_login =
          response->status == 302 && response->header_values("Set-Cookie") ==
                                         std::vector<std::string>{browser.cookie + "; Max-Age=0"};
      const auto alive = ticket_alive_after(events, browser.ticket);
      alive ? ++known : ++open;
      // With a known last event exactly one of the two answers is right. With an open order either
      // is accepted, but anything else, such as an error or a greeting for another ticket, is
      // still a problem.
      if (alive ? (*alive ? !greeted : !sent_to_login) : !(greeted || sent_to_login)) {
        report("browser of " + ticket_name(browser.ticket) + " answered " +
               std::to_string(response->status));
      }
    }
  }
  std::printf(
      "storm: %zu events on %d shared tickets from %d threads in %.2f s, %zu sign-ins logged "
      "out while validated; %d browsers checked against their last event, %d whose last "
      "events overlapped\n",
      events.size(), kTickets, kThreads, storm_seconds, failed_sign_ins.size(), known, open);
  EXPECT_THAT(problems, IsEmpty());
  // If every last event overlapped another that disagreed, the comparison above would have
  // accepted either state for all browsers and shown little, so at least one has to be decided.
  EXPECT_GT(known, 0);
}

}  // namespace
}  // namespace greeter::testing
