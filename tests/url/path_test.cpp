/*
 * Checks how paths are brought to one canonical form, and how an endpoint name is joined to a base
 * path. The table runs each input through clean_path() and also holds is_clean_path() to the same
 * rows.
 */
#include "url/path.hpp"

#include <gtest/gtest.h>

#include <string>

namespace greeter::url {
namespace {

// Dot segments are resolved on the text as received: "%2e%2e" is not decoded and so stays an
// ordinary name. A trailing slash survives, as in "/a/./b/" to "/a/b/", but a final dot leaves
// none, so "/a/." gives "/a".
TEST(CleanPath, GivesTheCanonicalPath) {
  const struct {
    const char* meaning;
    const char* input;
    const char* expected;
  } rows[] = {
      {"empty becomes root", "", "/"},
      {"root unchanged", "/", "/"},
      {"clean path unchanged", "/a/b", "/a/b"},
      {"leading slash added", "a/b", "/a/b"},
      {"repeated leading slash collapsed", "//healthz", "/healthz"},
      {"dot-dot resolved", "/a/../logout", "/logout"},
      {"dot segments removed, trailing slash kept", "/a/./b/", "/a/b/"},
      {"dot-dot at root stays at root", "/..", "/"},
      {"dot-dot past root", "/../../a", "/a"},
      {"trailing double slash collapsed", "/a//", "/a/"},
      {"trailing dot dropped without slash", "/a/.", "/a"},
      {"dot-dot to root with trailing slash", "/a/../", "/"},
      {"only slashes", "///", "/"},
      {"dotted names are not dot segments", "/.a/..b/...", "/.a/..b/..."},
      {"escaped dots are not dot segments", "/%2e%2e/a", "/%2e%2e/a"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    EXPECT_EQ(clean_path(row.input), row.expected);
    // The quick check agrees with cleaning on every input and every result.
    EXPECT_EQ(is_clean_path(row.input), row.input == row.expected);
    EXPECT_TRUE(is_clean_path(row.expected));
  }
}

TEST(JoinEndpointPath, JoinsWithOneSlash) {
  EXPECT_EQ(join_endpoint_path("/cas", "login"), "/cas/login");
  EXPECT_EQ(join_endpoint_path("/cas/", "login"), "/cas/login");
  // An empty base still gives a path with a leading slash.
  EXPECT_EQ(join_endpoint_path("", "serviceValidate"), "/serviceValidate");
  // Dot segments in the base are resolved too: "/cas/sub/.." and "logout" give "/cas/logout".
  EXPECT_EQ(join_endpoint_path("/cas/sub/..", "logout"), "/cas/logout");
}

}  // namespace
}  // namespace greeter::url
