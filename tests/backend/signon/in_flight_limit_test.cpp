// The bound on validations in flight and one address's share of it, step by step.
#include "backend/signon/in_flight_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace greeter::signon {
namespace {

using namespace std::chrono_literals;

struct Step {
  const char* address;
  std::chrono::milliseconds at;  // since the first step
  bool taken;
};

struct ShareCase {
  const char* name;
  std::size_t bound;
  std::size_t share;
  std::vector<Step> steps;  // every slot taken is held to the end
};

void PrintTo(const ShareCase& row, std::ostream* out) {
  *out << row.name;
}

class ShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(ShareTest, SlotIsTakenOnlyWithinTheBoundAndTheAddressShare) {
  InFlightLimit limit(GetParam().bound, GetParam().share, 1s);
  const auto start = InFlightLimit::Clock::now();
  std::vector<InFlightLimit::Slot> held;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    auto slot = limit.try_take(step.address, start + step.at);
    EXPECT_EQ(slot.has_value(), step.taken) << "step " << i << " from " << step.address;
    if (slot) held.push_back(std::move(*slot));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ShareTest,
    ::testing::Values(
        // Behind a proxy every browser has its address: the whole bound, as without shares.
        ShareCase{"OneAddressAloneUsesTheWholeBound",
                  4,
                  2,
                  {{"a", 0ms, true},
                   {"a", 0ms, true},
                   {"a", 0ms, true},
                   {"a", 0ms, true},
                   {"a", 0ms, false}}},
        ShareCase{"AddressAtItsShareIsRefusedWhileAnotherAsks",
                  4,
                  2,
                  {{"a", 0ms, true},
                   {"a", 0ms, true},
                   {"b", 10ms, true},
                   {"a", 20ms, false},
                   {"b", 30ms, true}}},
        // The crowd took every slot before the other came: the other is refused once, and the
        // crowd gets no slot back while it holds more than its share.
        ShareCase{"AddressOverItsShareGetsNoSlotBackOnceAnotherAsked",
                  2,
                  1,
                  {{"a", 0ms, true}, {"a", 0ms, true}, {"b", 10ms, false}, {"a", 20ms, false}}},
        // A second after the last change of address from one request to the next.
        ShareCase{"ShareLapsesAMomentAfterTheAddressesLastAlternated",
                  4,
                  1,
                  {{"a", 0ms, true},
                   {"b", 10ms, true},
                   {"a", 20ms, false},
                   {"a", 1019ms, false},
                   {"a", 1021ms, true}}},
        ShareCase{"BoundHoldsForEveryAddress",
                  3,
                  2,
                  {{"a", 0ms, true}, {"b", 0ms, true}, {"c", 0ms, true}, {"d", 0ms, false}}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(InFlightLimitTest, SlotGivenBackCountsAgainForItsAddress) {
  InFlightLimit limit(2, 1, 1s);
  const auto now = InFlightLimit::Clock::now();
  auto first = limit.try_take("a", now);
  ASSERT_TRUE(first);
  auto other = limit.try_take("b", now);
  ASSERT_TRUE(other);
  EXPECT_FALSE(limit.try_take("a", now));
  EXPECT_FALSE(limit.try_take("c", now));  // the bound

  first.reset();

  EXPECT_TRUE(limit.try_take("a", now));
}

}  // namespace
}  // namespace greeter::signon
