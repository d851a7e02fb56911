// The request parser's fields: views into the bytes parsed, a folded value joined apart.
#include "http/request_parser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace greeter::http {
namespace {

// Reports all bytes as taken and keeps none. The parser needs a target even for a request without
// a body.
class DroppedBody final : public BodyTarget {
 public:
  std::size_t take_body(std::string_view bytes, boost::beast::error_code&) override {
    return bytes.size();
  }
};

bool lies_in(std::string_view part, std::string_view whole) {
  // Ordering unrelated pointers with the built-in operator is unspecified; std::less_equal gives a
  // total order, so a view outside the header yields a plain false.
  const std::less_equal<const char*> at_or_before;
  return at_or_before(whole.data(), part.data()) &&
         at_or_before(part.data() + part.size(), whole.data() + whole.size());
}

TEST(RequestParser, KeepsFieldsAsViewsIntoTheHeaderAndJoinsFoldedValues) {
  const std::string header =
      "GET /a?b HTTP/1.1\r\nHost: a.test\r\nX-Folded: one\r\n two\r\n\tthree\r\n"
      "cookie: c=1\r\nX-Empty:\r\n\r\nrest";
  std::vector<HeaderField> fields;
  DroppedBody body;
  RequestParser parser(fields, body);
  boost::beast::error_code error;
  // The last four bytes, "rest", lie behind the blank line and must not be consumed.
  EXPECT_EQ(parser.put_header(header, error), header.size() - 4);
  EXPECT_FALSE(error);
  ASSERT_TRUE(parser.is_done());

  EXPECT_EQ(parser.method(), "GET");
  EXPECT_EQ(parser.target(), "/a?b");
  EXPECT_EQ(parser.version(), 11u);
  const Headers headers = parser.headers();
  ASSERT_EQ(headers.fields().size(), 4u);
  EXPECT_EQ(headers.find("HOST"), "a.test");
  // Each fold, a line break with the blank or tab after it, becomes one space. The joined text
  // exists nowhere in the header, so the loop below exempts this value from the view check.
  EXPECT_EQ(headers.find("X-Folded"), "one two three");
  EXPECT_EQ(headers.find("Cookie"), "c=1");
  EXPECT_EQ(headers.find("X-Empty"), "");
  EXPECT_EQ(headers.find("X-Missing"), std::nullopt);
  EXPECT_EQ(headers.count("host"), 1u);
  for (const HeaderField& field : headers.fields()) {
    SCOPED_TRACE(std::string(field.name));
    EXPECT_TRUE(lies_in(field.name, header));
    if (field.name != "X-Folded" && !field.value.empty()) {
      EXPECT_TRUE(lies_in(field.value, header));
    }
  }
}

}  // namespace
}  // namespace greeter::http
