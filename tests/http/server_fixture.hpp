#pragma once
// A server on a loopback port with two threads and a handler that answers by path:
//   /echo          reads the body (at most 1 MiB) and answers "<method> <target>\n<body>";
//                  400 when reading fails, 413 when the body is longer
//   /bytes/<n>     answers n bytes of 'x'
//   /unread        answers "unread" without reading the body
//   /line-breaks   sets a header value holding CR, LF and NUL
//   /thread        answers a name of the thread that serves it
//   /address       answers the address the client connects from
//   /watch         waits a second for the client to hang up; answers and records "stayed", or
//                  records "gone"
//   anything else  answers "ok"
// Apart from those two failures the handler sets no status, no framing and no Content-Type.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/http_test_client.hpp"

namespace greeter::http {

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // What requests still arriving may hold in all; tests of the budget make it small.
  virtual std::size_t request_memory_budget() const { return default_request_memory_budget(); }

  unsigned short port() const { return port_; }
  Server& server() { return *server_; }
  // "<method> <target>" of every request the handler was given, in order.
  std::vector<std::string> seen_requests() const;
  std::vector<std::string> log_lines() const;
  // What each /watch request saw, in order: "gone" or "stayed".
  std::vector<std::string> watch_outcomes() const;

 private:
  struct Recorder;
  std::shared_ptr<Recorder> recorder_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  unsigned short port_ = 0;
};

}  // namespace greeter::http
