// Which route a plain path reaches, without a server: the service's own table, and the
// matching rule on patterns below one another.
#include "backend/router.hpp"
#include "backend/routes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::backend {
namespace {

// One path and the pattern it should reach, shared by both suites below. The name becomes part of
// the gtest test name, so it must be unique within its suite and hold only letters, digits or
// underscores.
struct MatchCase {
  const char* name;
  std::string path;
  std::optional<std::string> pattern;  // none: no route matches
};

void PrintTo(const MatchCase& row, std::ostream* out) {
  *out << row.name;
}

// Turns the null pointer of a failed match into an empty optional, so a case can give "no route"
// as its expected value and EXPECT_EQ compares pattern strings rather than route pointers.
std::optional<std::string> matched_pattern(const Router& router, std::string_view path) {
  const Router::Route* route = router.match(path);
  if (route == nullptr) return std::nullopt;
  return route->pattern;
}

class ServiceRoutes : public ::testing::TestWithParam<MatchCase> {};

TEST_P(ServiceRoutes, OnlyTheExactPathsReachHealthAndSignOut) {
  Router router;
  add_routes(router);
  EXPECT_EQ(matched_pattern(router, GetParam().path), GetParam().pattern);
}

// "/" ends in a slash and so covers everything below it. "/healthz/" differs from the literal
// "/healthz" and therefore falls back to "/".
INSTANTIATE_TEST_SUITE_P(Paths, ServiceRoutes,
                         ::testing::Values(MatchCase{"Health", "/healthz", "/healthz"},
                                           MatchCase{"SignOut", "/logout", "/logout"},
                                           MatchCase{"Root", "/", "/"},
                                           MatchCase{"AnyOtherPath", "/anything/else", "/"},
                                           MatchCase{"HealthWithTrailingSlash", "/healthz/", "/"},
                                           MatchCase{"BelowHealth", "/healthz/x", "/"},
                                           MatchCase{"BelowSignOut", "/logout/x", "/"},
                                           MatchCase{"HealthInCapitals", "/HEALTHZ", "/"},
                                           MatchCase{"HealthWithMore", "/healthzx", "/"}),
                         [](const auto& row) { return std::string(row.param.name); });

class MostSpecificPattern : public ::testing::TestWithParam<MatchCase> {};

TEST_P(MostSpecificPattern, WinsWhateverTheOrderOfRegistration) {
  for (const bool reversed : {false, true}) {
    // A pattern with a trailing slash covers its subtree; one without matches only itself. For
    // "/a/b/c" both "/a/" and "/a/b/" fit, and the longer must win in either order.
    std::vector<std::string> patterns = {"/a/", "/a/b/", "/a/b", "/c"};
    if (reversed) std::reverse(patterns.begin(), patterns.end());
    Router router;
    // The test only looks routes up and runs none, so an empty second argument is enough.
    for (const std::string& pattern : patterns) router.add(pattern, {});
    EXPECT_EQ(matched_pattern(router, GetParam().path), GetParam().pattern)
        << (reversed ? "registered last to first" : "registered first to last");
  }
}

// No "/" is registered here, so a path that fits none of the four patterns has no fallback: "/c/d"
// gets no route, where the service's own table would give "/".
INSTANTIATE_TEST_SUITE_P(
    Paths, MostSpecificPattern,
    ::testing::Values(MatchCase{"LiteralMatchesItself", "/a/b", "/a/b"},
                      MatchCase{"SubtreeMatchesItself", "/a/", "/a/"},
                      MatchCase{"DeeperSubtreeWins", "/a/b/c", "/a/b/"},
                      MatchCase{"ShallowerSubtreeForTheRest", "/a/x/y", "/a/"},
                      MatchCase{"SubtreeWithoutItsSlashMatchesNothing", "/a", std::nullopt},
                      MatchCase{"LiteralDoesNotMatchBelowIt", "/c/d", std::nullopt},
                      MatchCase{"CaseCounts", "/A/b", std::nullopt},
                      MatchCase{"EmptyPathMatchesNothing", "", std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace greeter::backend
