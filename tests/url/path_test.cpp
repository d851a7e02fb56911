/*
 * Checks how request paths are brought to one canonical form and how an endpoint name is joined to
 * a base path. Each table row goes through both the cleaning function and the quick check that
 * tells whether cleaning is needed, so the two cannot drift apart unnoticed on these inputs. The
 * join test shows that a joined path comes out cleaned as well.
 */
#include "url/path.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace greeter::url {
namespace {

struct CleanPathCase {
  std::string name;
  std::string input;
  std::string expected;
};

void PrintTo(const CleanPathCase& row, std::ostream* out) {
  *out << row.name;
}

class CleanPathTest : public ::testing::TestWithParam<CleanPathCase> {};

TEST_P(CleanPathTest, GivesTheCanonicalPath) {
  const CleanPathCase& row = GetParam();
  EXPECT_EQ(clean_path(row.input), row.expected);
  // The quick check agrees with cleaning on every input and every result.
  EXPECT_EQ(is_clean_path(row.input), row.input == row.expected);
  // A result must itself count as clean, so cleaning a path twice changes nothing.
  EXPECT_TRUE(is_clean_path(row.expected));
}

// A trailing slash survives cleaning, but a trailing dot leaves none behind: "/a/./b/" gives
// "/a/b/", while "/a/." gives "/a". A ".." with nothing left to remove is dropped, so "/../../a"
// gives "/a". Escapes are not decoded here, so "%2e%2e" stays an ordinary segment.
INSTANTIATE_TEST_SUITE_P(
    Paths, CleanPathTest,
    ::testing::Values(CleanPathCase{"EmptyBecomesRoot", "", "/"},
                      CleanPathCase{"RootUnchanged", "/", "/"},
                      CleanPathCase{"CleanPathUnchanged", "/a/b", "/a/b"},
                      CleanPathCase{"LeadingSlashAdded", "a/b", "/a/b"},
                      CleanPathCase{"RepeatedLeadingSlashCollapsed", "//healthz", "/healthz"},
                      CleanPathCase{"DotDotResolved", "/a/../logout", "/logout"},
                      CleanPathCase{"DotSegmentsRemovedTrailingSlashKept", "/a/./b/", "/a/b/"},
                      CleanPathCase{"DotDotAtRootStaysAtRoot", "/..", "/"},
                      CleanPathCase{"DotDotPastRoot", "/../../a", "/a"},
                      CleanPathCase{"TrailingDoubleSlashCollapsed", "/a//", "/a/"},
                      CleanPathCase{"TrailingDotDroppedWithoutSlash", "/a/.", "/a"},
                      CleanPathCase{"DotDotToRootWithTrailingSlash", "/a/../", "/"},
                      CleanPathCase{"OnlySlashes", "///", "/"},
                      CleanPathCase{"DottedNamesAreNotDotSegments", "/.a/..b/...", "/.a/..b/..."},
                      CleanPathCase{"EscapedDotsAreNotDotSegments", "/%2e%2e/a", "/%2e%2e/a"}),
    [](const auto& row) { return row.param.name; });

TEST(JoinEndpointPath, JoinsWithOneSlash) {
  EXPECT_EQ(join_endpoint_path("/cas", "login"), "/cas/login");
  EXPECT_EQ(join_endpoint_path("/cas/", "login"), "/cas/login");
  EXPECT_EQ(join_endpoint_path("", "serviceValidate"), "/serviceValidate");
  // The base is cleaned together with the name: "/cas/sub/../logout" loses "sub" and becomes
  // "/cas/logout".
  EXPECT_EQ(join_endpoint_path("/cas/sub/..", "logout"), "/cas/logout");
}

}  // namespace
}  // namespace greeter::url
