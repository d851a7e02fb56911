// Where connections go: packed onto the lowest threads that have room, the excess of a busy
// thread handed on, an idle thread's connections gathered downwards. A thread's count is of its
// active connections, those that had a request in its last stretch.
#include "http/thread_loads.hpp"

#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace greeter::http {
namespace {

// With the limits as they are built: fill to 0.7, shed above 0.85, gather below 0.3 after 5
// stretches in a row, to a thread that stays below 0.55; at most 64 active connections.
const PackingLimits kLimits{};

// One call of plan_moves: each thread's busy share and number of active connections, and the index
// of the thread that plans. The stretch count defaults to just enough for gathering, so the rows
// about other rules need not mention it; one row sets it one lower to show the wait.
struct PlanRow {
  std::string name;
  std::vector<ThreadView> threads;
  std::size_t self;
  std::optional<MovePlan> expected;  // nothing: no move
  int idle_stretches = kLimits.gather_after;
};

void PrintTo(const PlanRow& row, std::ostream* out) {
  *out << row.name;
}

class PlanMovesTest : public ::testing::TestWithParam<PlanRow> {};

TEST_P(PlanMovesTest, HandsOnWhatTheLimitsSay) {
  const PlanRow& row = GetParam();
  const MovePlan plan = plan_moves(row.threads, row.self, kLimits, row.idle_stretches);
  if (!row.expected) {
    // Without a move the count is the whole answer, so the receiver and the share are left
    // unchecked.
    EXPECT_EQ(plan.count, 0u);
    return;
  }
  EXPECT_EQ(plan.count, row.expected->count);
  EXPECT_EQ(plan.to, row.expected->to);
  // The share is a quotient, such as 0.9 / 50 = 0.018, so it is compared with a tolerance for
  // rounding.
  EXPECT_DOUBLE_EQ(plan.busy_each, row.expected->busy_each);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, PlanMovesTest,
    ::testing::Values(
        PlanRow{"a_busy_thread_hands_its_excess_over_the_fill_to_the_first_with_room",
                {{0.9, 50}, {0.0, 0}, {0.0, 0}},
                0,
                MovePlan{12, 1, 0.018}},
        PlanRow{"a_thread_that_cannot_keep_up_hands_on_half_of_its_connections",
                {{1.0, 50}, {0.0, 0}},
                0,
                MovePlan{25, 1, 0.02}},
        PlanRow{"it_hands_no_more_than_the_receiver_has_room_for",
                {{1.0, 50}, {0.6, 10}},
                0,
                MovePlan{5, 1, 0.02}},
        PlanRow{"a_lower_thread_with_room_takes_first",
                {{0.5, 10}, {1.0, 20}, {0.0, 0}},
                1,
                MovePlan{4, 0, 0.05}},
        PlanRow{"a_full_thread_is_passed_over",
                {{0.9, 10}, {0.95, 20}, {0.2, 3}},
                1,
                MovePlan{6, 2, 0.0475}},
        PlanRow{"a_thread_with_too_many_active_connections_hands_on_the_excess",
                {{0.4, 100}, {0.0, 0}},
                0,
                MovePlan{36, 1, 0.004}},
        PlanRow{"a_busy_thread_hands_on_the_larger_of_its_two_excesses",
                {{0.9, 70}, {0.0, 0}},
                0,
                MovePlan{16, 1, 0.9 / 70}},
        PlanRow{"a_receiver_full_of_connections_is_passed_over",
                {{0.4, 100}, {0.1, 64}, {0.1, 60}},
                0,
                MovePlan{4, 2, 0.004}},
        PlanRow{"a_busy_thread_keeps_its_one_connection", {{1.0, 1}, {0.0, 0}}, 0, std::nullopt},
        PlanRow{"with_room_nowhere_nothing_moves", {{0.95, 10}, {0.9, 10}}, 0, std::nullopt},
        PlanRow{"an_idle_thread_hands_all_its_connections_down_to_one_with_room",
                {{0.3, 10}, {0.1, 4}},
                1,
                MovePlan{4, 0, 0.025}},
        PlanRow{"it_hands_them_down_only_where_they_fit", {{0.65, 10}, {0.1, 4}}, 1, std::nullopt},
        PlanRow{"nor_where_they_would_be_too_many", {{0.1, 40}, {0.1, 30}}, 1, std::nullopt},
        PlanRow{"nor_where_they_would_bring_the_receiver_near_shedding",
                {{0.5, 10}, {0.1, 4}},
                1,
                std::nullopt},
        PlanRow{"a_thread_idle_for_fewer_stretches_than_the_limits_say_keeps_them",
                {{0.3, 10}, {0.1, 4}},
                1,
                std::nullopt,
                kLimits.gather_after - 1},
        PlanRow{"an_idle_thread_never_hands_them_up", {{0.1, 4}, {0.0, 0}}, 0, std::nullopt},
        PlanRow{
            "a_thread_neither_busy_nor_idle_keeps_them", {{0.2, 5}, {0.5, 10}}, 1, std::nullopt},
        PlanRow{"a_thread_whose_connections_had_no_request_plans_nothing",
                {{0.0, 0}, {1.0, 0}},
                1,
                std::nullopt}));

struct RoomRow {
  std::string name;
  std::vector<ThreadView> threads;
  std::size_t expected;
};

void PrintTo(const RoomRow& row, std::ostream* out) {
  *out << row.name;
}

class ThreadWithRoomTest : public ::testing::TestWithParam<RoomRow> {};

// A new connection has no load of its own yet, so the choice rests on the threads alone, and some
// thread must be named even when all are full.
TEST_P(ThreadWithRoomTest, PlacesANewConnection) {
  const RoomRow& row = GetParam();
  EXPECT_EQ(thread_with_room(row.threads, kLimits), row.expected);
}

// In the first row thread 2 is idle, yet thread 1 at 0.5 is chosen: the order of the threads
// counts before their load, which keeps the higher ones free. Load decides once no thread is below
// both limits, and the active count breaks a tie.
INSTANTIATE_TEST_SUITE_P(
    Placement, ThreadWithRoomTest,
    ::testing::Values(RoomRow{"the_first_below_the_fill", {{0.8, 1}, {0.5, 1}, {0.0, 1}}, 1},
                      RoomRow{"all_idle_the_first", {{0.0, 1}, {0.0, 1}}, 0},
                      RoomRow{"the_first_below_the_most_active", {{0.1, 64}, {0.1, 63}}, 1},
                      RoomRow{"all_full_the_least_busy", {{0.9, 1}, {0.75, 1}, {0.8, 1}}, 1},
                      RoomRow{"all_full_and_as_busy_the_fewest_active", {{0.0, 70}, {0.0, 64}}, 1},
                      RoomRow{"one_thread", {{1.0, 1}}, 0}));

TEST(ThreadLoadsTest, DealsABurstOfNewConnectionsOutOverSeveralThreads) {
  if (!platform::thread_running_time()) GTEST_SKIP() << "no thread running time here";
  PackingLimits limits;
  // With 4 in place of the usual 64, fourteen placements are enough to fill all three threads and
  // have two left over.
  limits.most_active = 4;
  ThreadLoads loads(3, limits);
  std::vector<std::size_t> placed;
  // No thread reports a stretch between these calls, so the counts can rise only through the
  // placements themselves. If they did not, the whole burst would land on thread 0.
  for (int i = 0; i < 14; ++i) placed.push_back(loads.place_new_connection());
  // Three threads full, the rest to the least busy of them.
  EXPECT_EQ(placed, (std::vector<std::size_t>{0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 0, 1}));
}

}  // namespace
}  // namespace greeter::http
