/*
 * Parses the date-time spellings found in CAS messages into UTC moments. Each public function
 * tries one or two readers; a reader walks a cursor over the text, fills a set of raw fields and
 * must end exactly at the end of the text. Range checks and the shift to UTC happen in one shared
 * last step, so the readers deal with spelling alone, apart from the offset's limits. A failed
 * reader returns nothing, and the public function then builds the error text that quotes the
 * input.
 */
#include "backend/cas/date_time.hpp"

#include "text/text.hpp"

#include <array>
#include <cstddef>
#include <optional>

namespace greeter::cas {
namespace {

using namespace std::chrono;

constexpr std::array<std::string_view, 7> kWeekdayNames = {"Mon", "Tue", "Wed", "Thu",
                                                           "Fri", "Sat", "Sun"};
// Calendar order matters: the index plus one becomes the month number.
constexpr std::array<std::string_view, 12> kMonthNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Region names are short identifiers such as "Asia/Shanghai" or "Etc/GMT+8".
constexpr std::size_t kMaxRegionLength = 64;
// Error texts quote the value; a runaway value is cut so the text stays readable.
constexpr std::size_t kMaxQuotedLength = 128;

// Whether an offset writes a colon between its hours and minutes.
enum class OffsetColon { required, forbidden, optional };

// The broken-down fields of a written date-time, before range checks.
struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  nanoseconds subsecond{0};
  minutes offset{0};  // East of UTC is positive.
};

// Reads a date-time left to right; every step either consumes exactly what it expects or fails.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : rest_(text) {}

  bool at_end() const { return rest_.empty(); }

  bool take(char expected) {
    // Nothing is consumed on a mismatch, so a caller can try 'Z' first and then an offset at the
    // same position.
    if (rest_.empty() || rest_.front() != expected) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // Exactly `count` ASCII digits.
  std::optional<int> take_number(std::size_t count) {
    // The text is consumed only when all the digits are there. Callers ask for 2 or 4 digits, so
    // the value stays at or below 9999 and cannot overflow.
    if (rest_.size() < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (!is_digit(rest_[i])) return std::nullopt;
      value = value * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(count);
    return value;
  }

  // One of the three-letter names in any letter case; gives its index.
  template <std::size_t N>
  std::optional<int> take_name(const std::array<std::string_view, N>& names) {
    if (rest_.size() < 3) return std::nullopt;
    for (std::size_t i = 0; i < N; ++i) {
      if (equal_ignoring_case(rest_.substr(0, 3), names[i])) {
        rest_.remove_prefix(3);
        return static_cast<int>(i);
      }
    }
    return std::nullopt;
  }

  // An optional fraction after the seconds: one of the separators and at least one digit.
  // Digits past nanoseconds are read but do not count.
  bool take_optional_fraction(std::string_view separators, nanoseconds& subsecond) {
    // A missing fraction is a success and leaves the sub-second part as it was, zero for a new set
    // of fields.
    if (rest_.empty() || separators.find(rest_.front()) == std::string_view::npos) return true;
    rest_.remove_prefix(1);
    std::size_t digits = 0;
    long long value = 0;
    while (!rest_.empty() && is_digit(rest_.front())) {
      // Keeping nine digits holds the value below one billion, so a fraction of any length cannot
      // overflow it.
      if (digits < 9) value = value * 10 + (rest_.front() - '0');
      ++digits;
      rest_.remove_prefix(1);
    }
    if (digits == 0) return false;
    // Scales the digits to nanoseconds: ".25" gives 25 with two digits, and seven more factors of
    // ten make 250,000,000.
    for (std::size_t padding = digits; padding < 9; ++padding) value *= 10;
    subsecond = nanoseconds{value};
    return true;
  }

  // A sign, hours and minutes, with a colon between them as `colon` says.
  bool take_offset(OffsetColon colon, minutes& offset) {
    int sign = 0;
    if (take('+')) {
      sign = 1;
    } else if (take('-')) {
      sign = -1;
    } else {
      return false;
    }
    const auto offset_hours = take_number(2);
    if (!offset_hours) return false;
    // When a colon is forbidden it is not even tried, so "-07:00" fails at the minutes, where a
    // digit is expected. When it is optional, either form passes.
    const bool has_colon = colon != OffsetColon::forbidden && take(':');
    if (colon == OffsetColon::required && !has_colon) return false;
    const auto offset_minutes = take_number(2);
    if (!offset_minutes || *offset_hours > 23 || *offset_minutes > 59) return false;
    // The sign covers hours and minutes together: "-0530" is -330 minutes, not -5 hours plus 30
    // minutes.
    offset = sign * (hours{*offset_hours} + minutes{*offset_minutes});
    return true;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Only ASCII letters are folded, so the result does not depend on the process locale.
  static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

  static bool equal_ignoring_case(std::string_view left, std::string_view right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
      if (lower(left[i]) != lower(right[i])) return false;
    }
    return true;
  }

  std::string_view rest_;
};

// Turns a missing number into false, so that a chain of && stops at the first part that does not
// match. Fields filled before that point keep their values, and the readers discard them.
bool assign(std::optional<int> number, int& field) {
  if (!number) return false;
  field = *number;
  return true;
}

// "YYYY-MM-DD".
bool take_numeric_date(Cursor& cursor, Fields& fields) {
  return assign(cursor.take_number(4), fields.year) && cursor.take('-') &&
         assign(cursor.take_number(2), fields.month) && cursor.take('-') &&
         assign(cursor.take_number(2), fields.day);
}

// "HH:MM:SS".
bool take_clock(Cursor& cursor, Fields& fields) {
  return assign(cursor.take_number(2), fields.hour) && cursor.take(':') &&
         assign(cursor.take_number(2), fields.minute) && cursor.take(':') &&
         assign(cursor.take_number(2), fields.second);
}

// Range-checks the fields and converts them to UTC. Leap seconds (":60") are not accepted.
std::optional<DateTime> to_date_time(const Fields& fields) {
  // Only upper bounds are needed for the clock, since the fields come from unsigned digits. Month
  // and day are known to be positive before the casts to unsigned below.
  if (fields.month < 1 || fields.month > 12 || fields.day < 1) return std::nullopt;
  if (fields.hour > 23 || fields.minute > 59 || fields.second > 59) return std::nullopt;
  const year_month_day date{year{fields.year}, month{static_cast<unsigned>(fields.month)},
                            day{static_cast<unsigned>(fields.day)}};
  // Catches days past the end of the month, such as 2023-02-29, with leap years taken into
  // account.
  if (!date.ok()) return std::nullopt;
  const sys_seconds local =
      sys_days{date} + hours{fields.hour} + minutes{fields.minute} + seconds{fields.second};
  // Local time east of UTC runs ahead, so the offset is subtracted: 15:04:05 at -0700 becomes
  // 22:04:05 UTC. Offsets are whole minutes and leave the sub-second part alone.
  return DateTime{local - fields.offset, fields.subsecond};
}

// The strict form: capital 'T' and 'Z', a dot before the fraction and a colon within the offset.
std::optional<DateTime> read_rfc3339(std::string_view text) {
  Cursor cursor{text};
  Fields fields;
  if (!take_numeric_date(cursor, fields) || !cursor.take('T') || !take_clock(cursor, fields) ||
      !cursor.take_optional_fraction(".", fields.subsecond)) {
    return std::nullopt;
  }
  if (!cursor.take('Z') && !cursor.take_offset(OffsetColon::required, fields.offset)) {
    return std::nullopt;
  }
  // Trailing characters, even a blank, reject the value.
  if (!cursor.at_end()) return std::nullopt;
  return to_date_time(fields);
}

// "Mon, 02 Jan 2006 15:04:05 -0700"; the weekday is not checked against the date.
std::optional<DateTime> read_rfc1123_numeric_zone(std::string_view text) {
  Cursor cursor{text};
  Fields fields;
  // The day needs both digits, so "Mon, 2 Jan" is rejected.
  if (!cursor.take_name(kWeekdayNames) || !cursor.take(',') || !cursor.take(' ') ||
      !assign(cursor.take_number(2), fields.day) || !cursor.take(' ')) {
    return std::nullopt;
  }
  const auto month_index = cursor.take_name(kMonthNames);
  if (!month_index || !cursor.take(' ') || !assign(cursor.take_number(4), fields.year) ||
      !cursor.take(' ') || !take_clock(cursor, fields) ||
      !cursor.take_optional_fraction(".,", fields.subsecond) || !cursor.take(' ') ||
      !cursor.take_offset(OffsetColon::forbidden, fields.offset) || !cursor.at_end()) {
    return std::nullopt;
  }
  fields.month = *month_index + 1;
  return to_date_time(fields);
}

// "2006-01-02T15:04:05" then "Z", "-0700" or "-07:00". Both offset forms are ISO 8601's, and
// CAS servers write either.
std::optional<DateTime> read_iso8601(std::string_view text) {
  Cursor cursor{text};
  Fields fields;
  if (!take_numeric_date(cursor, fields) || !cursor.take('T') || !take_clock(cursor, fields) ||
      !cursor.take_optional_fraction(".,", fields.subsecond)) {
    return std::nullopt;
  }
  if (!cursor.take('Z') && !cursor.take_offset(OffsetColon::optional, fields.offset)) {
    return std::nullopt;
  }
  if (!cursor.at_end()) return std::nullopt;
  return to_date_time(fields);
}

bool is_region_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
         c == '_' || c == '-' || c == '+';
}

// The name needs at least one character, so "[]" fails. Brackets are not region characters, so
// "[A][B]" fails too. The name is checked for its form only, not looked up among known zones.
bool is_region_suffix(std::string_view suffix) {
  if (suffix.size() < 3 || suffix.front() != '[' || suffix.back() != ']') return false;
  const std::string_view region = suffix.substr(1, suffix.size() - 2);
  if (region.size() > kMaxRegionLength) return false;
  for (const char c : region) {
    if (!is_region_character(c)) return false;
  }
  return true;
}

DateTimeResult rejected(std::string_view text, std::string_view expected) {
  return DateTimeResult{
      boost::system::in_place_error,
      "parsing time " + text::quote(text, kMaxQuotedLength) + ": " + std::string{expected}};
}

}  // namespace

DateTimeResult parse_rfc3339(std::string_view text) {
  if (const auto parsed = read_rfc3339(text)) return *parsed;
  return rejected(text, "not an RFC 3339 date-time");
}

DateTimeResult parse_cas_authentication_date(std::string_view text) {
  // The region does not change the moment; the written offset decides.
  // "2024-01-02T03:04:05+08:00[Asia/Shanghai]" is 19:04:05 UTC on the day before. The split is at
  // the first bracket, and errors quote the whole text rather than the part before it.
  std::string_view date_part = text;
  const auto bracket = text.find('[');
  if (bracket != std::string_view::npos) {
    if (!is_region_suffix(text.substr(bracket))) {
      return rejected(text, "not an RFC 3339 date-time with an optional [region]");
    }
    date_part = text.substr(0, bracket);
  }
  if (const auto parsed = read_rfc3339(date_part)) return *parsed;
  return rejected(text, "not an RFC 3339 date-time with an optional [region]");
}

DateTimeResult parse_issue_instant(std::string_view text) {
  // The order does not affect the result: the first form starts with a letter and the second with
  // a digit, so no text fits both.
  if (const auto parsed = read_rfc1123_numeric_zone(text)) return *parsed;
  if (const auto parsed = read_iso8601(text)) return *parsed;
  return rejected(text, "not a valid IssueInstant");
}

}  // namespace greeter::cas
