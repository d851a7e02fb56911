#include "backend/cas/logout_request.hpp"

#include <array>
#include <cstddef>
#include <memory>
#include <optional>

#include "backend/cas/date_time.hpp"
#include "backend/cas/xml_reader.hpp"
#include "text/text.hpp"

namespace greeter::cas {
namespace {

using Result = boost::system::result<LogoutRequest, std::string>;

constexpr std::string_view kProtocolNamespace = "urn:oasis:names:tc:SAML:2.0:protocol";
constexpr std::string_view kAssertionNamespace = "urn:oasis:names:tc:SAML:2.0:assertion";
// Names quoted back in error messages are cut to keep the messages short.
constexpr std::size_t kMaxQuotedNameLength = 100;

std::string shortened(std::string_view name) {
  return text::shortened(name, kMaxQuotedNameLength);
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

enum class Element { Other, NameId, SessionIndex };

// Keeps only the kind of each open element down to the root's children and the text
// being collected.
class LogoutRequestReader final : public XmlReader {
 public:
  Result read(std::string_view xml) {
    if (auto failed = read_document(xml)) return error(std::move(*failed));
    // Moved: a notice's fields may be megabytes, and nothing here should copy them.
    return std::move(request_);
  }

 private:
  static Result error(std::string text) { return Result{boost::system::in_place_error, text}; }

  void read_root(const ExpandedName& name, const char** attributes) {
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

  void start_element(std::size_t depth, ExpandedName name, const char** attributes) override {
    if (depth == 1) return read_root(name, attributes);
    if (depth != 2) return;
    child_ = Element::Other;
    if (name.local == "NameID" && name.space == kAssertionNamespace) {
      child_ = Element::NameId;
    } else if (name.local == "SessionIndex") {
      child_ = Element::SessionIndex;
    }
    if (child_ != Element::Other) text_.clear();
  }

  void end_element(std::size_t depth) override {
    if (depth != 2) return;
    if (child_ == Element::NameId) request_.name_id = trimmed_text();
    // A later SessionIndex replaces an earlier one.
    if (child_ == Element::SessionIndex) request_.session_index = trimmed_text();
    child_ = Element::Other;
  }

  void text(std::size_t depth, std::string_view data) override {
    // Only the element's own text counts; text of nested elements arrives deeper.
    if (depth == 2 && child_ != Element::Other) text_.append(data);
  }

  // The collected text without its surrounding blanks, taken rather than copied.
  std::string trimmed_text() {
    const std::string_view kept = text::trim(text_);
    // Only blanks, or nothing at all, as in the empty NameID some CAS servers send.
    if (kept.empty()) return std::string();
    const std::size_t starts = static_cast<std::size_t>(kept.data() - text_.data());
    text_.resize(starts + kept.size());
    text_.erase(0, starts);
    return std::move(text_);
  }

  Element child_ = Element::Other;  // the root's open child
  LogoutRequest request_;
  std::string text_;
};

}  // namespace

Result read_logout_request(std::string_view xml) {
  return LogoutRequestReader{}.read(xml);
}

boost::system::result<std::string, std::string> ticket_to_log_out(std::string_view xml) {
  auto request = read_logout_request(xml);
  if (!request) return {boost::system::in_place_error, request.error()};
  if (const auto issued = parse_issue_instant(request->issue_instant); !issued) {
    return {boost::system::in_place_error, issued.error()};
  }
  return {boost::system::in_place_value, std::move(request->session_index)};
}

}  // namespace greeter::cas
