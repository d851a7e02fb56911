// The server behind Debian's nginx as a reverse proxy, keeping HTTP/1.1 connections to it open.
#include <gtest/gtest.h>

#include <string>

#include "tests/http/server_fixture.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/nginx_proxy.hpp"

namespace greeter::http {
namespace {

constexpr int kPosts = 20;
constexpr std::size_t kBodySize = 1024 * 1024;

// A body the handler never reads makes the server close after its reply. Closed while the body
// still arrives, the connection would be reset and the proxy could lose the reply (a 502).
TEST_F(ServerTest, RepliesReachTheProxyWhenTheServerClosesWithTheBodyUnread) {
  testing::NginxProxy proxy(port());
  ASSERT_TRUE(proxy.running());
  const std::string body(kBodySize, 'x');
  const std::string request = testing::request_bytes("POST", "/unread", {}, "example.test", body);
  for (int post = 0; post < kPosts; ++post) {
    SCOPED_TRACE("POST " + std::to_string(post + 1));
    const auto response = testing::exchange(proxy.port(), request);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->body, "unread");
  }
}

}  // namespace
}  // namespace greeter::http
