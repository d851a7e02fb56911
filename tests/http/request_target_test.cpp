// The request target split once into path, query and authority, its path decoded once.
#include "http/request_checks.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace greeter::http {
namespace {

// Owning copies of the views a split returns, so that expected values can be written as literals
// and compared as a whole.
struct Parts {
  std::string path;
  std::string decoded_path;
  std::string raw_query;
  // Tells "/a?" from "/a": both have an empty query.
  bool has_query_mark = false;
  std::string authority;

  friend bool operator==(const Parts&, const Parts&) = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type.
void PrintTo(const Parts& parts, std::ostream* out) {
  *out << "path \"" << parts.path << "\" decoded \"" << parts.decoded_path << "\" query \""
       << parts.raw_query << "\"" << (parts.has_query_mark ? " with ?" : "") << " authority \""
       << parts.authority << "\"";
}

struct TargetCase {
  const char* name;
  std::string target;
  bool is_connect;
  // Empty when the target must be refused.
  std::optional<Parts> expected;
};

void PrintTo(const TargetCase& row, std::ostream* out) {
  *out << row.name;
}

class SplitTarget : public ::testing::TestWithParam<TargetCase> {};

TEST_P(SplitTarget, GivesTheTargetsPartsAndItsDecodedPath) {
  const TargetCase& row = GetParam();
  // Starts out filled, so stale text would show in a decoded path. It is declared before the split
  // because the decoded view may point into it.
  std::string storage = "left over from an earlier request";
  const auto split = split_target(row.target, row.is_connect, storage);
  // Stops on a mismatch, so past the next line both sides hold a value.
  ASSERT_EQ(split.has_value(), row.expected.has_value());
  if (!split) return;
  EXPECT_EQ(
      (Parts{std::string(split->path), std::string(split->decoded_path),
             std::string(split->raw_query), split->has_query_mark, std::string(split->authority)}),
      *row.expected);
  // A path without escapes is its own decoded form: nothing is copied for it.
  if (split->path.find('%') == std::string_view::npos) {
    // Compares addresses, not text: equal content in another place would mean a copy was made.
    EXPECT_EQ(split->decoded_path.data(), split->path.data());
  }
}

// In "/a%20b+%2F?q=%20" the path decodes to "/a b+/" with its plus kept, while the query stays as
// sent. The final function turns the row names into test names, so they must be unique and free of
// blanks.
INSTANTIATE_TEST_SUITE_P(
    Targets, SplitTarget,
    ::testing::Values(
        TargetCase{"PathOnly", "/a/b", false, Parts{"/a/b", "/a/b", "", false, ""}},
        TargetCase{"PathAndQuery", "/a?x=1&y", false, Parts{"/a", "/a", "x=1&y", true, ""}},
        TargetCase{"LoneQuestionMark", "/a?", false, Parts{"/a", "/a", "", true, ""}},
        TargetCase{"QueryKeepsLaterQuestionMarks", "/a?b?c", false,
                   Parts{"/a", "/a", "b?c", true, ""}},
        TargetCase{"EscapesDecodedPlusKept", "/a%20b+%2F?q=%20", false,
                   Parts{"/a%20b+%2F", "/a b+/", "q=%20", true, ""}},
        TargetCase{"MalformedEscapeInPath", "/a%zz", false, std::nullopt},
        TargetCase{"MalformedEscapeInQueryLeftToItsParser", "/a?%zz", false,
                   Parts{"/a", "/a", "%zz", true, ""}},
        TargetCase{"AbsoluteForm", "http://h.test:8080/p%41?q", false,
                   Parts{"/p%41", "/pA", "q", true, "h.test:8080"}},
        TargetCase{"AbsoluteFormWithoutPath", "http://h.test?q", false,
                   Parts{"", "", "q", true, "h.test"}},
        TargetCase{"Asterisk", "*", false, Parts{"", "", "", false, ""}},
        TargetCase{"ConnectAuthority", "h.test:443", true, Parts{"", "", "", false, "h.test:443"}},
        TargetCase{"NeitherPathNorAbsolute", "a/b", false, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace greeter::http
