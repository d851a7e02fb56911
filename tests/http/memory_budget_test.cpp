// The memory budget for requests still arriving, made small: a request that would take the
// server over it is refused as one over the size limit and its connection closed; requests
// within it are served, whoever else holds part of it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "http/memory_budget.hpp"
#include "tests/http/server_fixture.hpp"
#include "tests/support/http_test_client.hpp"

namespace greeter::http {
namespace {

using namespace std::chrono_literals;
using testing::request_bytes;
using testing::TestConnection;

// Each header below fits in the budget alone. While a client holds the bytes of an unfinished
// 40 KB header, a 64 KB one cannot fit beside it, however the buffers grew as the bytes came.
constexpr std::size_t kBudget = 100 * 1024;
constexpr std::size_t kLargeHeader = 40 * 1000;
constexpr std::size_t kLargerHeader = 64 * 1000;

std::string get_with_header_size(std::size_t size) {
  const std::string start = "GET /small HTTP/1.1\r\nHost: a.test\r\nX-Fill: ";
  return start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
}

std::optional<testing::ReceivedResponse> post_echo(TestConnection& connection, std::size_t size) {
  connection.send(request_bytes("POST", "/echo", {}, "a.test", std::string(size, 'b')));
  return connection.receive();
}

// Tries a fresh connection until `accepted` holds of the reply, for a bounded time: the server
// reads what another client sent at its own pace.
bool eventually(unsigned short port, const std::string& request,
                const std::function<bool(const testing::ReceivedResponse&)>& accepted) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto response = testing::exchange(port, request);
    if (response && accepted(*response)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

TEST(BudgetShare, IsHeldOnlyWithRoomAndGivenBackWhenDropped) {
  MemoryBudget budget(10);
  {
    const BudgetShare held(budget, 6);
    const BudgetShare refused(budget, 6);
    EXPECT_TRUE(held.held());
    EXPECT_FALSE(refused.held());
    EXPECT_EQ(budget.in_use(), 6u);
  }
  EXPECT_EQ(budget.in_use(), 0u);
}

TEST(WholePageCapacity, LargeBlocksFillTheirLastPage) {
  // A large block's room plus the allocator's 16 bytes and a terminator: whole 4 KiB pages.
  struct Row {
    std::size_t asked;
    std::size_t given;
  };
  for (const Row row : {
           Row{100, 100},                       // from the heap: as asked
           Row{32 * 1024 - 1, 32 * 1024 - 1},   // just below a large block
           Row{32 * 1024, 9 * 4096 - 17},       // one page more than a power of two needs
           Row{9 * 4096 - 17, 9 * 4096 - 17},   // fills its pages already
           Row{9 * 4096 - 16, 10 * 4096 - 17},  // one byte over: the next page
           Row{10 * 1024 * 1024, 10 * 1024 * 1024 + 4096 - 17},
       }) {
    EXPECT_EQ(whole_page_capacity(row.asked), row.given) << row.asked;
  }
}

class MemoryBudgetTest : public ServerTest {
 protected:
  std::size_t request_memory_budget() const override { return kBudget; }
};

TEST_F(MemoryBudgetTest, ServesRequestsWithinTheBudget) {
  TestConnection connection(port());
  connection.send(get_with_header_size(kLargeHeader));
  const auto large = connection.receive();
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->status, 200u);

  const auto posted = post_echo(connection, 50 * 1000);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->status, 200u);
  EXPECT_EQ(posted->body.size(), std::string("POST /echo\n").size() + 50 * 1000);
  EXPECT_FALSE(posted->has_header("Connection"));
}

TEST_F(MemoryBudgetTest, RefusesAHeaderOverTheBudgetAsTooLarge) {
  const std::string held = get_with_header_size(kLargeHeader);
  const std::string large = get_with_header_size(kLargerHeader);
  const auto is_refusal = [](const testing::ReceivedResponse& response) {
    return response.status == 431 && response.body == "431 Request Header Fields Too Large" &&
           response.header("Connection") == "close";
  };
  // An unfinished header held by another client. The server reads it at its own pace: a large
  // request that comes first takes the room and the holder is the one refused, so each try
  // starts with a fresh holder and a moment for the server to read it.
  std::unique_ptr<TestConnection> holder;
  bool refused = false;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!refused && std::chrono::steady_clock::now() < deadline) {
    holder = std::make_unique<TestConnection>(port());
    holder->send(held.substr(0, held.size() - 4));
    std::this_thread::sleep_for(100ms);
    const auto response = testing::exchange(port(), large);
    refused = response && is_refusal(*response);
  }
  ASSERT_TRUE(refused);
  // Small requests still fit beside it, once the refused connection has given back its room:
  // its thread does so just after the refusal is written, which the client may outrun.
  EXPECT_TRUE(
      eventually(port(), request_bytes("GET", "/small"),
                 [](const testing::ReceivedResponse& response) { return response.status == 200; }));

  holder.reset();
  EXPECT_TRUE(eventually(port(), large, [](const testing::ReceivedResponse& response) {
    return response.status == 200;
  }));
}

TEST_F(MemoryBudgetTest, RefusesABodyOverTheBudgetAndCloses) {
  TestConnection connection(port());
  const auto posted = post_echo(connection, 200 * 1000);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->status, 413u);  // the handler's answer to a body it could not have
  EXPECT_EQ(posted->header("Connection"), "close");
  EXPECT_TRUE(connection.closed_by_server());

  // What the body took is given back.
  TestConnection next(port());
  const auto within = post_echo(next, 50 * 1000);
  ASSERT_TRUE(within.has_value());
  EXPECT_EQ(within->status, 200u);
}

// A reply a client does not read waits on its connection, and is charged to the budget while it
// does: a small request for a large reply cannot make the process hold more than the budget.
class ReplyBudgetTest : public ServerTest {
 protected:
  static constexpr std::size_t kReplyBudget = 8 * 1024 * 1024;
  std::size_t request_memory_budget() const override { return kReplyBudget; }
};

TEST_F(ReplyBudgetTest, AReplyWaitingBeyondTheBudgetClosesItsConnection) {
  // 5 MB: more than the socket buffers on both sides take from a client that does not read,
  // and two of them more than the budget.
  const std::string large = request_bytes("GET", "/bytes/5000000");
  auto holder = std::make_unique<TestConnection>(port());
  holder->send(large);
  std::this_thread::sleep_for(200ms);  // its reply written as far as it goes, the rest held

  TestConnection second(port());
  second.send(large);
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(second.receive().has_value());  // cut short: no room to hold its rest

  // Small replies still go out beside the held one.
  const auto small = testing::exchange(port(), request_bytes("GET", "/small"));
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->status, 200u);

  // Once the holder leaves, its reply's room is given back.
  holder.reset();
  EXPECT_TRUE(eventually(port(), large, [](const testing::ReceivedResponse& response) {
    return response.status == 200 && response.body.size() == 5000000;
  }));
}

}  // namespace
}  // namespace greeter::http
