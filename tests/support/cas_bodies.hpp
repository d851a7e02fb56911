#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace greeter::testing {

/// A typical CAS 2.0 serviceValidate success naming the user (XML-escaped).
std::string cas_success_body(std::string_view user);

/// A CAS 2.0 serviceValidate failure with the given code and message (XML-escaped).
std::string cas_failure_body(std::string_view code = "INVALID_TICKET",
                             std::string_view message = "Ticket not recognized");

/// A DOCTYPE whose entities expand to a billion copies of "lol" ("&lol9;" names the largest),
/// for documents whose root element is `root`.
std::string entity_bomb_doctype(std::string_view root);

/// A DOCTYPE declaring the entity "&leak;" as the contents of a local file.
std::string external_entity_doctype(std::string_view root);

/// `depth` nested elements, closed again when `closed`.
std::string nested_elements(std::size_t depth, bool closed);

}  // namespace greeter::testing
