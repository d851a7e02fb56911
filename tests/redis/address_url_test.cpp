// CAS_SESSION_STORE's URL: what each form selects, and errors that never quote the text.
#include "redis/address_url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace greeter::redis {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One row of the table. A row that sets the address expects the URL to be accepted, and its error
// is never looked at; a row with nullopt expects a refusal with exactly that error.
struct UrlCase {
  // Also the last part of the test's name, through the lambda at the end of the table, so it must
  // be unique there and free of blanks and dashes.
  std::string name;
  std::string text;
  std::optional<redis::ServerAddress> address;  // nullopt: refused
  // The default suits accepted rows. A refused row that left it out would be compared with an
  // empty message and fail.
  std::string error = "";
};

// GoogleTest finds this through the argument's namespace, so it has to stay beside UrlCase.
// Without it a failing row would be printed as raw bytes instead of its name.
void PrintTo(const UrlCase& row, std::ostream* out) {
  *out << row.name;
}

class SessionStoreUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(SessionStoreUrlTest, ReadsTheAddressOrSaysWhatIsWrong) {
  const UrlCase& row = GetParam();
  const auto parsed = parse_address_url(row.text);
  if (row.address) {
    // ASSERT rather than EXPECT: the next line dereferences the result, which needs an address to
    // be there. On failure the parser's own message is printed.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(*parsed, *row.address);
    return;
  }
  ASSERT_FALSE(parsed);
  // The whole message is compared, so rewording an error in the parser means changing its rows
  // here too. As EXPECT lets the test go on, the check for "pw" below still runs after a mismatch.
  EXPECT_EQ(parsed.error(), row.error);
  // Every password in the table holds "pw": an error that quoted the text would show it.
  EXPECT_THAT(parsed.error(), Not(HasSubstr("pw")));
}

redis::ServerAddress at(std::string host, unsigned short port = 6379, std::string password = "",
                        unsigned database = 0) {
  // The braces fill the fields by position, so this order must follow the order of ServerAddress's
  // members.
  return redis::ServerAddress{std::move(host), port, std::move(password), database};
}

// The expected address of a redis-sentinel URL. Ports are spelled out for each sentinel because
// their default differs from the server's: "s1,s2:26400" expects 26379 for s1 and 26400 for s2.
redis::ServerAddress through(std::vector<redis::HostPort> sentinels, std::string name,
                             std::string password = "", unsigned database = 0) {
  // The URL names sentinels but no server, so the expected host stays empty and the port stays
  // 6379, whatever ports the sentinels have.
  redis::ServerAddress address{"", 6379, std::move(password), database};
  address.sentinels = std::move(sentinels);
  address.service_name = std::move(name);
  return address;
}

// Shared by the row without a name and the row whose name holds a blank. The rows wrap it in
// std::string because a string_view does not convert to one implicitly.
constexpr std::string_view kNoServiceName =
    "a service name (letters, digits, '-', '.', '_') must follow the sentinels";

INSTANTIATE_TEST_SUITE_P(
    Urls, SessionStoreUrlTest,
    ::testing::Values(
        UrlCase{"HostOnly", "redis://127.0.0.1", at("127.0.0.1")},
        UrlCase{"HostAndPort", "redis://cache.internal:6380", at("cache.internal", 6380)},
        UrlCase{"Everything", "redis://:pw-1@cache:7000/3", at("cache", 7000, "pw-1", 3)},
        UrlCase{"SchemeInCapitals", "REDIS://cache", at("cache")},
        UrlCase{"EmptyDatabaseIsZero", "redis://cache/", at("cache")},
        UrlCase{"IPv6InBrackets", "redis://[::1]:6390/1", at("::1", 6390, "", 1)},
        UrlCase{"PasswordPercentDecoded", "redis://:pw%40%2F%3A%25@cache",
                at("cache", 6379, "pw@/:%")},
        UrlCase{"PasswordHoldingAt", "redis://:pw@home@cache", at("cache", 6379, "pw@home")},
        UrlCase{"EmptyPasswordIsNone", "redis://:@cache", at("cache")},
        UrlCase{"OtherScheme", "rediss://:pw@cache", std::nullopt,
                "the scheme must be redis:// or redis-sentinel://"},
        UrlCase{"NoScheme", "cache:6379", std::nullopt,
                "the scheme must be redis:// or redis-sentinel://"},
        UrlCase{"UserName", "redis://admin:pw@cache", std::nullopt,
                "only a password may stand before the host, as in redis://:password@host"},
        UrlCase{"PasswordWithoutColon", "redis://pw@cache", std::nullopt,
                "only a password may stand before the host, as in redis://:password@host"},
        UrlCase{"MalformedEscape", "redis://:pw%zz@cache", std::nullopt,
                "the password holds a malformed percent escape"},
        UrlCase{"MissingHost", "redis://:pw@:6379", std::nullopt, "the host is missing"},
        UrlCase{"ForgottenAt", "redis://:pw-long-secret", std::nullopt, "the host is missing"},
        UrlCase{"HostWithBlank", "redis://:pw@ca che", std::nullopt,
                "the host is not a host name or address"},
        UrlCase{"BareIPv6", "redis://::1", std::nullopt, "the host is missing"},
        UrlCase{"UnclosedBracket", "redis://[::1:6379", std::nullopt,
                "the IPv6 host lacks its closing bracket"},
        UrlCase{"NotIPv6InBrackets", "redis://[cache]", std::nullopt,
                "the IPv6 host is not an IPv6 address"},
        UrlCase{"TwoDoubleColonsInBrackets", "redis://[1::2::3]", std::nullopt,
                "the IPv6 host is not an IPv6 address"},
        UrlCase{"JunkAfterBracket", "redis://[::1]x", std::nullopt,
                "only a port may follow the IPv6 host"},
        UrlCase{"EmptyPort", "redis://cache:", std::nullopt,
                "the port must be a number from 1 to 65535"},
        UrlCase{"PortZero", "redis://cache:0", std::nullopt,
                "the port must be a number from 1 to 65535"},
        UrlCase{"PortTooLarge", "redis://cache:65536", std::nullopt,
                "the port must be a number from 1 to 65535"},
        UrlCase{"PortHoldingThePassword", "redis://:x@cache:pw", std::nullopt,
                "the port must be a number from 1 to 65535"},
        UrlCase{"SignedPort", "redis://cache:+80", std::nullopt,
                "the port must be a number from 1 to 65535"},
        UrlCase{"NamedDatabase", "redis://cache/pw", std::nullopt, "the database must be a number"},
        UrlCase{"NegativeDatabase", "redis://cache/-1", std::nullopt,
                "the database must be a number"},
        UrlCase{"HugeDatabase", "redis://cache/99999999999", std::nullopt,
                "the database must be a number"},
        UrlCase{"Query", "redis://:pw@cache?db=2", std::nullopt,
                "a query or fragment is not allowed"},
        UrlCase{"OneSentinel", "redis-sentinel://10.0.0.5:26380/sessions",
                through({{"10.0.0.5", 26380}}, "sessions")},
        UrlCase{"SentinelsWithPasswordAndDatabase",
                "Redis-Sentinel://:pw%40x@s1,s2:26400,[::1]/main-store/4",
                through({{"s1", 26379}, {"s2", 26400}, {"::1", 26379}}, "main-store", "pw@x", 4)},
        UrlCase{"SentinelsWithoutName", "redis-sentinel://s1,s2", std::nullopt,
                std::string(kNoServiceName)},
        UrlCase{"SentinelNameWithBlank", "redis-sentinel://:pw@s1/my store", std::nullopt,
                std::string(kNoServiceName)},
        UrlCase{"EmptySentinelInList", "redis-sentinel://s1,,s2/main", std::nullopt,
                "the host is missing"},
        UrlCase{"TrailingComma", "redis-sentinel://s1,/main", std::nullopt, "the host is missing"},
        UrlCase{"SentinelPortHoldingThePassword", "redis-sentinel://:x@s1:pw/main", std::nullopt,
                "the port must be a number from 1 to 65535"},
        UrlCase{"SentinelDatabaseNamed", "redis-sentinel://s1/main/pw", std::nullopt,
                "the database must be a number"},
        UrlCase{"SeventeenSentinels", "redis-sentinel://a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p,q/main",
                std::nullopt, "more than 16 sentinels"}),
    [](const auto& row) { return row.param.name; });

}  // namespace
}  // namespace greeter::redis
