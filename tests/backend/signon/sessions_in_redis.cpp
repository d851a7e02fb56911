// Linked into a second build of the gate's tests: every case there runs with its sessions
// in a Redis of its own, so the gate must behave the same with either store.
#include "tests/backend/service_fixture.hpp"

namespace greeter::testing {
namespace {

class SessionsInRedis : public ::testing::Environment {
 public:
  void SetUp() override { ServiceTest::keep_sessions_in_redis(); }
};
const auto* const kSessionsInRedis = ::testing::AddGlobalTestEnvironment(new SessionsInRedis);

}  // namespace
}  // namespace greeter::testing
