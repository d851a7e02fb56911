/*
 * Builds XML text for tests: CAS answers, and document parts that strain a parser's limits. The
 * functions share no state and can be called in any order. The two CAS bodies pass caller text
 * through xml_escaped, while the DOCTYPE builders insert the root name as given, so it must
 * already be a valid XML name.
 */
#include "tests/support/cas_bodies.hpp"

namespace greeter::testing {
namespace {

// Reads the raw text once, so the ampersand of a replacement is not escaped again. Both kinds of
// quote are replaced, which makes the result fit for attribute values too.
std::string xml_escaped(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

}  // namespace

std::string cas_success_body(std::string_view user) {
  return "<cas:serviceResponse xmlns:cas=\"http://www.yale.edu/tp/cas\">\n"
         "  <cas:authenticationSuccess>\n"
         "    <cas:user>" +
         xml_escaped(user) +
         "</cas:user>\n"
         "    <cas:attributes>\n"
         "      <cas:authenticationDate>2024-01-02T03:04:05Z</cas:authenticationDate>\n"
         "      <cas:longTermAuthenticationRequestTokenUsed>false"
         "</cas:longTermAuthenticationRequestTokenUsed>\n"
         "      <cas:isFromNewLogin>true</cas:isFromNewLogin>\n"
         "    </cas:attributes>\n"
         "  </cas:authenticationSuccess>\n"
         "</cas:serviceResponse>\n";
}

std::string cas_failure_body(std::string_view code, std::string_view message) {
  // The message sits between line breaks and spaces, which a parser hands on with it unless the
  // reader trims them.
  return "<cas:serviceResponse xmlns:cas=\"http://www.yale.edu/tp/cas\">\n"
         "  <cas:authenticationFailure code=\"" +
         xml_escaped(code) + "\">\n    " + xml_escaped(message) +
         "\n  </cas:authenticationFailure>\n"
         "</cas:serviceResponse>\n";
}

std::string entity_bomb_doctype(std::string_view root) {
  std::string doctype = "<!DOCTYPE " + std::string(root) + " [<!ENTITY lol0 \"lol\">";
  // Level n names level n-1 ten times: lol1 is 10 copies, lol2 is 100, lol9 is 10^9.
  for (int level = 1; level <= 9; ++level) {
    doctype += "<!ENTITY lol" + std::to_string(level) + " \"";
    for (int copy = 0; copy < 10; ++copy) doctype += "&lol" + std::to_string(level - 1) + ";";
    doctype += "\">";
  }
  return doctype + "]>";
}

std::string external_entity_doctype(std::string_view root) {
  return "<!DOCTYPE " + std::string(root) + " [<!ENTITY leak SYSTEM \"file:///etc/passwd\">]>";
}

std::string nested_elements(std::size_t depth, bool closed) {
  std::string elements;
  // An opening tag takes three bytes and a closing one four, so seven for each level; unclosed
  // elements use three.
  elements.reserve(depth * 7);
  for (std::size_t level = 0; level < depth; ++level) elements += "<n>";
  if (closed) {
    for (std::size_t level = 0; level < depth; ++level) elements += "</n>";
  }
  return elements;
}

}  // namespace greeter::testing
