#pragma once
// The whole service on an ephemeral loopback port, validating tickets against a fake
// CAS server over HTTPS.
#include "backend/service.hpp"
#include "tests/support/cas_bodies.hpp"
#include "tests/support/fake_cas_server.hpp"
#include "tests/support/http_test_client.hpp"
#include "tests/support/redis_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace greeter::testing {

// Settings for a service on an ephemeral loopback port, two threads, validating against `cas`.
backend::ServiceSettings loopback_settings(const FakeCasServer& cas);

// A service serving on a thread of its own from construction until destruction.
class RunningService {
 public:
  explicit RunningService(backend::ServiceSettings settings);
  ~RunningService();
  RunningService(const RunningService&) = delete;
  RunningService& operator=(const RunningService&) = delete;

  bool listening() const { return listening_; }
  unsigned short port() const { return service_.port(); }

 private:
  backend::Service service_;
  bool listening_ = false;
  std::thread runner_;
};

// Where the service under test keeps its sessions: in its own memory, or in a Redis of the
// test's own.
enum class SessionStore { in_memory, in_redis };
// "InMemory" or "InRedis": the end of the name of a test run over each store.
void PrintTo(SessionStore store, std::ostream* out);

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Lets a fixture change the settings before the service is made.
  virtual void adjust_settings(backend::ServiceSettings&) {}
  // The store of this test's service: memory unless a fixture runs its tests over each store.
  virtual SessionStore session_store() const { return SessionStore::in_memory; }

  unsigned short port() const { return service_->port(); }

  // One request on a fresh connection ("GET /x" with Host example.test:8080 and the lines).
  std::optional<ReceivedResponse> get(std::string_view target,
                                      std::vector<std::string> header_lines = {},
                                      std::string_view method = "GET");

  // Makes the fake CAS accept every ticket for `user` (CAS 2.0).
  void accept_tickets_for(std::string user);
  // Signs a fresh browser in with the ticket; returns its cookie pair "_cas_session=...".
  std::string sign_in(std::string_view ticket);
  // Requests the fake CAS has seen on its CAS 2.0 and CAS 1.0 endpoints.
  std::size_t validations() const;

  // Moves the clock of the session tables forward, as if that much time had passed.
  void advance_session_clock(std::chrono::seconds by) { *clock_offset_ += by.count(); }

  FakeCasServer cas_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset_ =
      std::make_shared<std::atomic<std::int64_t>>(0);
  std::unique_ptr<RedisServer> redis_;  // only when sessions are kept in Redis
  std::unique_ptr<RunningService> service_;
};

// `Fixture` with every TEST_P run once per session store, as the gate must behave the same
// with either. Instantiate with each_session_store() and session_store_name.
template <class Fixture>
class OverEachStore : public Fixture, public ::testing::WithParamInterface<SessionStore> {
 protected:
  SessionStore session_store() const override { return this->GetParam(); }
};

// A table of `Row`s over `Fixture`, each row run once per session store. Instantiate with
// rows_over_each_store(rows) and row_and_store_name.
template <class Fixture, class Row>
class RowsOverEachStore : public Fixture,
                          public ::testing::WithParamInterface<std::tuple<Row, SessionStore>> {
 protected:
  const Row& row() const { return std::get<0>(this->GetParam()); }
  SessionStore session_store() const override { return std::get<1>(this->GetParam()); }
};

// The parameters of an OverEachStore fixture: both stores.
inline auto each_session_store() {
  return ::testing::Values(SessionStore::in_memory, SessionStore::in_redis);
}

// The parameters of a RowsOverEachStore fixture: every row with each store.
template <class Rows>
auto rows_over_each_store(Rows rows) {
  return ::testing::Combine(rows, each_session_store());
}

// Test names "InMemory" and "InRedis".
std::string session_store_name(const ::testing::TestParamInfo<SessionStore>& info);

// Test names "<row>_InMemory" and "<row>_InRedis", the row named by its PrintTo.
template <class Row>
std::string row_and_store_name(
    const ::testing::TestParamInfo<std::tuple<Row, SessionStore>>& info) {
  return ::testing::PrintToString(std::get<0>(info.param)) + "_" +
         ::testing::PrintToString(std::get<1>(info.param));
}

// What the CAS server posts to "/" when the user signs out there: a logout notice for the ticket.
std::string logout_notice_bytes(std::string_view ticket);

// "_cas_session=<value>" from a Set-Cookie line, attributes dropped.
std::string cookie_pair(std::string_view set_cookie_line);
// The cookie's value from a Set-Cookie line.
std::string cookie_value(std::string_view set_cookie_line);

}  // namespace greeter::testing
