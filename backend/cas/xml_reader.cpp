/*
 * Drives Expat over a document and passes its events to the virtual hooks of a derived reader,
 * together with the element's depth. Static callbacks recover the reader from Expat's user
 * pointer. A refusal or the root's end tag stops the parser early, and Expat reports both as
 * errors, so the reader's own flags decide the outcome. These flags and the depth are not reset,
 * so one reader object serves one document.
 */
#include "backend/cas/xml_reader.hpp"

#include <expat.h>

#include <memory>

namespace greeter::cas {
namespace {

// Expat joins namespace and local name with this; it cannot occur in an XML name.
constexpr char kNamespaceSeparator = '|';
// Large documents go to Expat in pieces, since its length parameter is an int; 1 MiB is far
// below that limit and so large that the documents the CAS server sends go in one piece.
constexpr std::size_t kChunkSize = std::size_t{1} << 20;

// Frees the parser on every way out of the read, exceptions included.
struct ParserDeleter {
  void operator()(XML_ParserStruct* parser) const { XML_ParserFree(parser); }
};

XML_Parser as_parser(void* parser) {
  return static_cast<XML_Parser>(parser);
}

}  // namespace

struct XmlReader::Callbacks {
  static void XMLCALL on_start(void* self, const XML_Char* name, const XML_Char** attributes) {
    auto* reader = static_cast<XmlReader*>(self);
    // Expat may still deliver a few events after it was told to stop, such as the end of an empty
    // element, so the handlers check the flag themselves.
    if (reader->stopped_) return;
    reader->start_element(++reader->depth_, split_name(name), attributes);
  }

  static void XMLCALL on_end(void* self, const XML_Char*) {
    auto* reader = static_cast<XmlReader*>(self);
    if (reader->stopped_) return;
    // The hook gets the same depth as at the matching start; the counter already stands at the
    // parent.
    const std::size_t depth = reader->depth_--;
    reader->end_element(depth);
    // A refusal from the hook at the root's end tag must not count as a proper close.
    if (depth == 1 && !reader->stopped_) {
      reader->root_closed_ = true;
      reader->stop();
    }
  }

  static void XMLCALL on_text(void* self, const XML_Char* data, int length) {
    auto* reader = static_cast<XmlReader*>(self);
    // Expat may split one run of text into several calls and does not terminate the data with a
    // null, so hooks append by length.
    if (!reader->stopped_) reader->text(reader->depth_, {data, static_cast<std::size_t>(length)});
  }

  static void XMLCALL on_entity_declaration(void* self, const XML_Char*, int, const XML_Char*, int,
                                            const XML_Char*, const XML_Char*, const XML_Char*,
                                            const XML_Char*) {
    auto* reader = static_cast<XmlReader*>(self);
    reader->refuse(reader->syntax_error("entity declarations are not allowed"));
  }

  static void XMLCALL on_skipped_entity(void* self, const XML_Char*, int) {
    auto* reader = static_cast<XmlReader*>(self);
    reader->refuse(reader->syntax_error("undeclared entity reference"));
  }
};

std::optional<std::string> XmlReader::read_document(std::string_view document) {
  std::unique_ptr<XML_ParserStruct, ParserDeleter> handle{
      XML_ParserCreateNS(nullptr, kNamespaceSeparator)};
  if (!handle) return "cannot create XML parser";
  // Set before parsing starts, because the callbacks reach the parser through this member to stop
  // it or to ask for the line number.
  parser_ = handle.get();
  XML_Parser parser = handle.get();
  XML_SetUserData(parser, this);
  XML_SetElementHandler(parser, &Callbacks::on_start, &Callbacks::on_end);
  XML_SetCharacterDataHandler(parser, &Callbacks::on_text);
  XML_SetEntityDeclHandler(parser, &Callbacks::on_entity_declaration);
  XML_SetSkippedEntityHandler(parser, &Callbacks::on_skipped_entity);
  XML_SetParamEntityParsing(parser, XML_PARAM_ENTITY_PARSING_NEVER);

  // The body runs at least once, so an empty document also gets a final call and Expat reports the
  // missing root.
  do {
    const std::string_view chunk = document.substr(0, kChunkSize);
    document.remove_prefix(chunk.size());
    if (XML_Parse(parser, chunk.data(), static_cast<int>(chunk.size()), document.empty()) !=
        XML_STATUS_OK) {
      break;
    }
  } while (!document.empty());

  std::optional<std::string> outcome = refusal_;
  // Needs the live parser for its error code and line, so it comes before the pointer is cleared.
  if (!outcome && !root_closed_) outcome = syntax_error(XML_ErrorString(XML_GetErrorCode(parser)));
  parser_ = nullptr;
  return outcome;
}

void XmlReader::refuse(std::string reason) {
  refusal_ = std::move(reason);
  stop();
}

void XmlReader::stop() {
  stopped_ = true;
  // XML_FALSE makes the stop final: the parse call returns an error and cannot be resumed.
  XML_StopParser(as_parser(parser_), XML_FALSE);
}

std::string XmlReader::syntax_error(std::string_view reason) const {
  return "XML syntax error on line " +
         std::to_string(XML_GetCurrentLineNumber(as_parser(parser_))) + ": " + std::string(reason);
}

ExpandedName XmlReader::split_name(const char* name) {
  const std::string_view full{name};
  // The last separator is the right one, since a namespace may contain the character but a local
  // name cannot: "a|b|user" splits into "a|b" and "user". Both views point into the given name and
  // last only as long as it does.
  const auto separator = full.rfind(kNamespaceSeparator);
  if (separator == std::string_view::npos) return {{}, full};
  return {full.substr(0, separator), full.substr(separator + 1)};
}

}  // namespace greeter::cas
