/*
 * Turns a CAS server's validation answer into a user name or an error text. For CAS 2.0 the XML
 * reader calls back in document order: a start tag fixes the element's kind from its parent's
 * kind, text gathers in one buffer, and the end tag checks or stores that buffer. The verdict is
 * drawn only after the whole root element was read. CAS 1.0 answers are plain text and are matched
 * directly.
 */
#include "backend/cas/cas_response.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "backend/cas/date_time.hpp"
#include "backend/cas/xml_reader.hpp"
#include "text/text.hpp"

namespace greeter::cas {
namespace {

using Result = boost::system::result<std::string, std::string>;

constexpr std::string_view kCasNamespace = "http://www.yale.edu/tp/cas";
// The elements whose place in the answer matters; everything else is Other.
enum class Element {
  Other,
  Root,
  Failure,
  Success,
  User,
  Attributes,
  AuthenticationDate,
  BooleanAttribute,
};

bool collects_text(Element element) {
  return element == Element::User || element == Element::AuthenticationDate ||
         element == Element::BooleanAttribute;
}

// An element counts only in its expected place: "user" directly under the root is Other, and so is
// everything below Failure or Other. Names are matched without their namespace here; only the
// root's namespace is checked.
Element classify(Element parent, std::string_view local) {
  switch (parent) {
    case Element::Root:
      if (local == "authenticationFailure") return Element::Failure;
      if (local == "authenticationSuccess") return Element::Success;
      return Element::Other;
    case Element::Success:
      if (local == "user") return Element::User;
      if (local == "attributes") return Element::Attributes;
      return Element::Other;
    case Element::Attributes:
      if (local == "authenticationDate") return Element::AuthenticationDate;
      if (local == "longTermAuthenticationRequestTokenUsed" || local == "isFromNewLogin") {
        return Element::BooleanAttribute;
      }
      return Element::Other;
    default: return Element::Other;
  }
}

// The spelling must match exactly once blanks are trimmed: " true " passes, while "tRUE" and "yes"
// do not.
bool is_valid_boolean(std::string_view text) {
  text = text::trim(text);
  if (text.empty()) return true;  // Empty or only blanks.
  constexpr std::array<std::string_view, 12> kAccepted = {"1", "t", "T", "TRUE",  "true",  "True",
                                                          "0", "f", "F", "FALSE", "false", "False"};
  for (const auto accepted : kAccepted) {
    if (text == accepted) return true;
  }
  return false;
}

// Keeps only the kinds of the few levels that matter and the text being collected.
class ServiceResponseReader final : public XmlReader {
 public:
  Result read(std::string_view body) {
    // The order decides: a malformed or refused document outranks any verdict in it, and a failure
    // element outranks a success element. A success without a user element yields an empty name.
    if (auto failed = read_document(body)) return error(std::move(*failed));
    if (saw_failure_) return error("authentication failure");
    if (saw_success_) return Result{boost::system::in_place_value, user_name_};
    return error("neither authenticationSuccess nor authenticationFailure");
  }

 private:
  static Result error(std::string text) { return Result{boost::system::in_place_error, text}; }

  void start_element(std::size_t depth, ExpandedName name, const char**) override {
    Element element = Element::Other;
    if (depth == 1) {
      if (name.local != "serviceResponse" || name.space != kCasNamespace) {
        return refuse("root element is not serviceResponse in the CAS namespace");
      }
      element = Element::Root;
    } else if (depth < path_.size()) {
      // The parent's start tag has already filled the level above. With the root at 1, a date sits
      // at depth 4, the last index of the path.
      element = classify(path_[depth - 1], name.local);
    }
    if (depth < path_.size()) path_[depth] = element;
    if (element == Element::Failure) saw_failure_ = true;
    if (element == Element::Success) saw_success_ = true;
    // One buffer is enough because collecting elements never nest: a child of one is classified as
    // Other.
    if (collects_text(element)) text_.clear();
  }

  void end_element(std::size_t depth) override {
    const Element element = depth < path_.size() ? path_[depth] : Element::Other;
    switch (element) {
      case Element::User:
        // The name is kept as written, surrounding blanks included.
        user_name_ = text_;  // Later "user" elements replace earlier ones.
        break;
      case Element::AuthenticationDate:
        if (!parse_cas_authentication_date(text_)) refuse("bad authenticationDate");
        break;
      case Element::BooleanAttribute:
        if (!is_valid_boolean(text_)) refuse("bad boolean attribute");
        break;
      default: break;
    }
  }

  void text(std::size_t depth, std::string_view data) override {
    // Only text directly inside a collecting element counts; nested elements are deeper.
    if (depth < path_.size() && collects_text(path_[depth])) text_.append(data);
  }

  // path_[d] is the kind of the open element at depth d; deeper levels are always Other.
  std::array<Element, 5> path_{};
  bool saw_failure_ = false;
  bool saw_success_ = false;
  std::string user_name_;
  std::string text_;
};

}  // namespace

Result read_cas2_response(std::string_view body) {
  return ServiceResponseReader{}.read(body);
}

Result read_cas1_response(std::string_view body) {
  constexpr std::string_view kRefusal = "no\n\n";
  constexpr std::string_view kAcceptPrefix = "yes\n";
  if (body == kRefusal) return Result{boost::system::in_place_error, "ticket refused"};
  // The length check keeps the newline of "yes\n" from also serving as the closing one, which
  // would make the length below wrap around. "yes\nann\n" has 8 characters, so 3 are taken from
  // position 4; "yes\n\n" gives an empty name.
  if (body.size() >= 5 && body.starts_with(kAcceptPrefix) && body.ends_with('\n')) {
    return Result{boost::system::in_place_value,
                  body.substr(kAcceptPrefix.size(), body.size() - kAcceptPrefix.size() - 1)};
  }
  return Result{boost::system::in_place_error, "unrecognised CAS 1.0 answer"};
}

}  // namespace greeter::cas
