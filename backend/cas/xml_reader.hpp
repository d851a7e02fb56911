#pragma once
// Reading the CAS server's XML documents safely: Expat in namespace mode; no entity
// may be declared or left unresolved and no external DTD is ever read, so expansion
// is bounded; reading stops at the end of the root element, ignoring what follows.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace greeter::cas {

struct ExpandedName {
  std::string_view space;  // empty when the name has no namespace
  std::string_view local;
};

// A reader keeps only the little state its document needs; the hooks get the depth of
// the element (1 for the root), so hostile nesting costs nothing extra.
class XmlReader {
 public:
  virtual ~XmlReader() = default;

 protected:
  // Reads the whole document; nullopt when the root element closed without a refusal,
  // else the refusal or "XML syntax error on line N: ...".
  std::optional<std::string> read_document(std::string_view document);
  void refuse(std::string reason);

  // Attributes come as name/value pairs, names expanded like element names.
  virtual void start_element(std::size_t depth, ExpandedName name, const char** attributes) = 0;
  virtual void end_element(std::size_t depth) = 0;
  virtual void text(std::size_t depth, std::string_view data) = 0;

  static ExpandedName split_name(const char* name);

 private:
  struct Callbacks;
  std::string syntax_error(std::string_view reason) const;
  void stop();

  void* parser_ = nullptr;
  bool stopped_ = false;
  bool root_closed_ = false;
  std::size_t depth_ = 0;
  std::optional<std::string> refusal_;
};

}  // namespace greeter::cas
