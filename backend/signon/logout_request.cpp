#include "backend/signon/logout_request.hpp"

#include <expat.h>

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "dates/date_time.hpp"

namespace greeter::signon {
namespace {

using Result = boost::system::result<LogoutRequest, std::string>;

constexpr std::string_view kProtocolNamespace = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr std::string_view kAssertionNamespace = "urn:oasis:names:tc:SAML:2.0:assertion";
// Expat joins namespace and local name with this; it cannot occur in an XML name.
constexpr char kNamespaceSeparator = '|';
// Large documents go to Expat in pieces, since its length parameter is an int.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;
// Names quoted back in error messages are cut to keep the messages short.
constexpr std::size_t kMaxQuotedNameLength = 100;

struct ExpandedName {
  std::string_view space;  // Empty when the name has no namespace.
  std::string_view local;
};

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

std::string shortened(std::string_view text) {
  if (text.size() <= kMaxQuotedNameLength) return std::string{text};
  return std::string{text.substr(0, kMaxQuotedNameLength)} + "...";
}

std::string trimmed(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return {};
  return std::string{text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1)};
}

std::string wrong_root_message(const ExpandedName& root) {
  std::string message = "expected element <LogoutRequest> in namespace " +
                        std::string{kProtocolNamespace} + " but have <" + shortened(root.local) +
                        ">";
  if (root.local == "LogoutRequest") {
    message += root.space.empty() ? " in no namespace" : " in namespace " + shortened(root.space);
  }
  return message;
}

enum class Element { Other, Root, NameId, SessionIndex };

// Walks the document with Expat's callbacks, keeping only a depth counter, the kind of each
// open element down to the root's children and the text being collected.
class LogoutRequestReader {
 public:
  Result read(std::string_view xml) {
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

    feed(xml);
    if (refusal_) return error(*refusal_);
    if (!root_closed_) {
      return error(syntax_error(XML_ErrorString(XML_GetErrorCode(parser_))));
    }
    return request_;
  }

 private:
  static Result error(std::string text) { return Result{boost::system::in_place_error, text}; }

  std::string syntax_error(std::string_view reason) const {
    return "XML syntax error on line " + std::to_string(XML_GetCurrentLineNumber(parser_)) + ": " +
           std::string{reason};
  }

  void feed(std::string_view xml) {
    do {
      const std::string_view chunk = xml.substr(0, kChunkSize);
      xml.remove_prefix(chunk.size());
      if (XML_Parse(parser_, chunk.data(), static_cast<int>(chunk.size()), xml.empty()) !=
          XML_STATUS_OK) {
        return;
      }
    } while (!xml.empty());
  }

  void stop() {
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  void refuse(std::string message) {
    refusal_ = std::move(message);
    stop();
  }

  void read_root(const ExpandedName& name, const XML_Char** attributes) {
    if (name.local != "LogoutRequest" || name.space != kProtocolNamespace) {
      return refuse(wrong_root_message(name));
    }
    // Attributes come as name/value pairs; a later one of the same local name replaces an
    // earlier one.
    for (std::size_t i = 0; attributes[i] != nullptr; i += 2) {
      const std::string_view local = split_name(attributes[i]).local;
      if (local == "Version") request_.version = attributes[i + 1];
      if (local == "IssueInstant") request_.issue_instant = attributes[i + 1];
      if (local == "ID") request_.id = attributes[i + 1];
    }
  }

  void start_element(const XML_Char* name, const XML_Char** attributes) {
    ++depth_;
    const ExpandedName expanded = split_name(name);
    if (depth_ == 1) {
      read_root(expanded, attributes);
      path_[1] = Element::Root;
      return;
    }
    if (depth_ != 2) return;
    Element element = Element::Other;
    if (expanded.local == "NameID" && expanded.space == kAssertionNamespace) {
      element = Element::NameId;
    } else if (expanded.local == "SessionIndex") {
      element = Element::SessionIndex;
    }
    path_[2] = element;
    if (element != Element::Other) text_.clear();
  }

  void end_element() {
    const Element element = depth_ < path_.size() ? path_[depth_] : Element::Other;
    --depth_;
    switch (element) {
      case Element::NameId:
        request_.name_id = trimmed(text_);
        break;
      case Element::SessionIndex:
        request_.session_index = trimmed(text_);  // A later SessionIndex replaces an earlier one.
        break;
      case Element::Root:
        // Whatever follows the root element is not read at all.
        root_closed_ = true;
        return stop();
      default:
        break;
    }
  }

  void text(std::string_view data) {
    // Only the element's own text counts; text of nested elements arrives deeper.
    if (depth_ == 2 && path_[2] != Element::Other) text_.append(data);
  }

  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* reader = static_cast<LogoutRequestReader*>(self);
    if (!reader->stopped_) reader->start_element(name, attributes);
  }

  static void XMLCALL on_end(void* self, const XML_Char*) {
    auto* reader = static_cast<LogoutRequestReader*>(self);
    if (!reader->stopped_) reader->end_element();
  }

  static void XMLCALL on_text(void* self, const XML_Char* data, int length) {
    auto* reader = static_cast<LogoutRequestReader*>(self);
    if (!reader->stopped_) reader->text({data, static_cast<std::size_t>(length)});
  }

  static void XMLCALL on_entity_declaration(void* self, const XML_Char*, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*,
                                            const XML_Char*) {
    auto* reader = static_cast<LogoutRequestReader*>(self);
    reader->refuse(reader->syntax_error("entity declarations are not allowed"));
  }

  static void XMLCALL on_skipped_entity(void* self, const XML_Char*, int) {
    auto* reader = static_cast<LogoutRequestReader*>(self);
    reader->refuse(reader->syntax_error("undeclared entity reference"));
  }

  XML_Parser parser_ = nullptr;
  bool stopped_ = false;
  std::size_t depth_ = 0;
  // path_[d] is the kind of the open element at depth d, for the root and its children.
  std::array<Element, 3> path_{};
  bool root_closed_ = false;
  LogoutRequest request_;
  std::string text_;
  std::optional<std::string> refusal_;
};

}  // namespace

Result read_logout_request(std::string_view xml) {
  return LogoutRequestReader{}.read(xml);
}

boost::system::result<std::string, std::string> ticket_to_log_out(std::string_view xml) {
  auto request = read_logout_request(xml);
  if (!request) return {boost::system::in_place_error, std::move(request.error())};
  if (const auto issued = dates::parse_issue_instant(request->issue_instant); !issued) {
    return {boost::system::in_place_error, issued.error()};
  }
  return {boost::system::in_place_value, std::move(request->session_index)};
}

}  // namespace greeter::signon
