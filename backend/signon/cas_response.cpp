/*
 * Reads the answer a CAS server gives to a ticket validation, as XML or as CAS 1.0 text, and
 * returns the user name as a value or the reason there is none as an error. For XML, Expat drives
 * the reader through static callbacks that track depth, classify elements by their parent and
 * gather text. A refusal and the end of the root element both stop the parser early, so the
 * verdict comes from the state the reader recorded, not from the parser's status. A reader serves
 * a single document, because its state is not reset.
 */
#include "backend/signon/cas_response.hpp"

#include <expat.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "dates/date_time.hpp"

namespace greeter::signon {
namespace {

using Result = boost::system::result<std::string, std::string>;

constexpr std::string_view kCasNamespace = "http://www.yale.edu/tp/cas";
// Expat joins namespace and local name with this; it cannot occur in an XML name.
constexpr char kNamespaceSeparator = '|';
// Large bodies go to Expat in pieces, since its length parameter is an int.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;

struct ExpandedName {
  std::string_view space;  // Empty when the name has no namespace.
  std::string_view local;
};

// Splits at the last separator, because a namespace may contain that character while a local name
// cannot: "a|b|user" gives "a|b" and "user". The views point into Expat's string, so they last
// only for the callback.
ExpandedName split_name(const XML_Char* name) {
  const std::string_view full{name};
  const auto separator = full.rfind(kNamespaceSeparator);
  if (separator == std::string_view::npos) return {{}, full};
  return {full.substr(0, separator), full.substr(separator + 1)};
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};
using ParserHandle = std::unique_ptr<XML_ParserStruct, ParserDeleter>;

// The elements whose place in the answer matters; everything else is Other.
enum class Element {
  // Must stay the zero value: the path array is value-initialised and relies on it.
  Other,
  Root,
  Failure,
  Success,
  User,
  Attributes,
  AuthenticationDate,
  BooleanAttribute,
};

// Start, text and end handling must agree on these kinds: the start clears the buffer, text
// appends to it and the end consumes it.
bool collects_text(Element element) {
  return element == Element::User || element == Element::AuthenticationDate ||
         element == Element::BooleanAttribute;
}

// A name counts only under its expected parent, so a "user" inside "attributes" is Other and
// cannot replace the user name. Children of Other are Other too, whatever they are called.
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
    default:
      return Element::Other;
  }
}

// Surrounding blanks are ignored, but only the listed spellings pass: " true\n" is trimmed to
// "true" and accepted, "tRUE" is not.
bool is_valid_boolean(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return true;  // Empty or only blanks.
  text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
  constexpr std::array<std::string_view, 12> kAccepted = {"1", "t", "T", "TRUE",  "true",  "True",
                                                          "0", "f", "F", "FALSE", "false", "False"};
  for (const auto accepted : kAccepted) {
    if (text == accepted) return true;
  }
  return false;
}

// Walks the answer with Expat's callbacks, keeping only a depth counter, the kinds of the few
// levels that matter and the text being collected, so hostile nesting costs nothing extra.
class ServiceResponseReader {
 public:
  Result read(std::string_view body) {
    ParserHandle handle{XML_ParserCreateNS(nullptr, kNamespaceSeparator)};
    if (!handle) return error("cannot create XML parser");
    parser_ = handle.get();
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &on_start, &on_end);
    XML_SetCharacterDataHandler(parser_, &on_text);
    // No entity may be declared or left unresolved, and no external DTD is ever read.
    XML_SetEntityDeclHandler(parser_, &on_entity_declaration);
    XML_SetSkippedEntityHandler(parser_, &on_skipped_entity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);

    feed(body);
    // Checked before the syntax error, since stopping the parser also makes Expat report an error,
    // which would hide the real reason.
    if (refusal_) return error(*refusal_);
    if (!root_closed_) {
      return error("XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                   ": " + XML_ErrorString(XML_GetErrorCode(parser_)));
    }
    // Failure wins if the answer holds both elements.
    if (saw_failure_) return error("authentication failure");
    if (saw_success_) return Result{boost::system::in_place_value, user_name_};
    return error("neither authenticationSuccess nor authenticationFailure");
  }

 private:
  static Result error(std::string text) { return Result{boost::system::in_place_error, text}; }

  void feed(std::string_view body) {
    // Runs at least once, so an empty body still reaches Expat as a final piece and is reported as
    // an error. The prefix is removed before the call, so the last piece is flagged final: 2.5 MiB
    // goes as 1, 1 and 0.5.
    do {
      const std::string_view chunk = body.substr(0, kChunkSize);
      body.remove_prefix(chunk.size());
      if (XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()), body.empty()) !=
          XML_STATUS_OK) {
        return;
      }
    } while (!body.empty());
  }

  void stop() {
    // Expat may still deliver a few callbacks after being stopped; this flag makes the element and
    // text handlers ignore them.
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  void refuse(std::string reason) {
    refusal_ = std::move(reason);
    stop();
  }

  void start_element(const XML_Char* name) {
    ++depth_;
    const ExpandedName expanded = split_name(name);
    Element element = Element::Other;
    if (depth_ == 1) {
      if (expanded.local != "serviceResponse" || expanded.space != kCasNamespace) {
        return refuse("root element is not serviceResponse in the CAS namespace");
      }
      element = Element::Root;
    } else if (depth_ < path_.size()) {
      element = classify(path_[depth_ - 1], expanded.local);
    }
    // Overwrites what an earlier sibling left at this depth, so children are not judged by a
    // closed element.
    if (depth_ < path_.size()) path_[depth_] = element;
    if (element == Element::Failure) saw_failure_ = true;
    if (element == Element::Success) saw_success_ = true;
    if (collects_text(element)) text_.clear();
  }

  void end_element() {
    // Read before the depth drops, while the index still points at the closing element.
    const Element element = depth_ < path_.size() ? path_[depth_] : Element::Other;
    --depth_;
    switch (element) {
      case Element::User:
        user_name_ = text_;  // Later "user" elements replace earlier ones.
        break;
      case Element::AuthenticationDate:
        if (!dates::parse_cas_authentication_date(text_)) return refuse("bad authenticationDate");
        break;
      case Element::BooleanAttribute:
        if (!is_valid_boolean(text_)) return refuse("bad boolean attribute");
        break;
      case Element::Root:
        // Whatever follows the root element is not read at all.
        root_closed_ = true;
        return stop();
      default:
        break;
    }
  }

  // Expat may split one run of text over several calls, hence the append. If a user element holds
  // "a", a child holding "x", then "c", the "x" arrives one level deeper and the name becomes
  // "ac".
  void text(std::string_view data) {
    // Only text directly inside a collecting element counts; nested elements are deeper.
    if (depth_ < path_.size() && collects_text(path_[depth_])) text_.append(data);
  }

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char**) {
    auto* reader = static_cast<ServiceResponseReader*>(self);
    if (!reader->stopped_) reader->start_element(name);
  }

  static void XMLCALL on_end(void* self, const XML_Char*) {
    auto* reader = static_cast<ServiceResponseReader*>(self);
    if (!reader->stopped_) reader->end_element();
  }

  static void XMLCALL on_text(void* self, const XML_Char* data, int length) {
    auto* reader = static_cast<ServiceResponseReader*>(self);
    if (!reader->stopped_) reader->text({data, static_cast<std::size_t>(length)});
  }

  static void XMLCALL on_entity_declaration(void* self, const XML_Char*, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*,
                                            const XML_Char*) {
    static_cast<ServiceResponseReader*>(self)->refuse("entity declarations are not allowed");
  }

  static void XMLCALL on_skipped_entity(void* self, const XML_Char*, int) {
    static_cast<ServiceResponseReader*>(self)->refuse("undeclared entity reference");
  }

  // Borrowed from the handle in read, so valid only while read runs.
  XML_Parser parser_ = nullptr;
  bool stopped_ = false;
  std::size_t depth_ = 0;
  // path_[d] is the kind of the open element at depth d; deeper levels are always Other.
  std::array<Element, 5> path_{};
  bool saw_failure_ = false;
  bool saw_success_ = false;
  bool root_closed_ = false;
  std::string user_name_;
  std::string text_;
  std::optional<std::string> refusal_;
};

}  // namespace

Result read_service_response(std::string_view body) {
  return ServiceResponseReader{}.read(body);
}

Result read_cas1_response(std::string_view body) {
  constexpr std::string_view kRefusal = "no\n\n";
  constexpr std::string_view kAcceptPrefix = "yes\n";
  if (body == kRefusal) return Result{boost::system::in_place_error, "ticket refused"};
  // The size check keeps a bare "yes\n" from using its one newline as both prefix end and
  // terminator, where the length 4 - 4 - 1 would wrap around. "yes\nabc\n" has 8 bytes, so the
  // name is the 3 bytes from offset 4.
  if (body.size() >= 5 && body.starts_with(kAcceptPrefix) && body.ends_with('\n')) {
    return Result{boost::system::in_place_value,
                  body.substr(kAcceptPrefix.size(), body.size() - kAcceptPrefix.size() - 1)};
  }
  return Result{boost::system::in_place_error, "unrecognised CAS 1.0 answer"};
}

}  // namespace greeter::signon
