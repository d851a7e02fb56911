/*
 * Guesses a media type from a body's leading bytes, going from the narrowest test to the widest.
 * Fixed signatures must sit at offset zero; HTML tags and an XML declaration may follow blanks;
 * what is left is text unless a control byte turns up. The first match wins, so the order of the
 * steps is part of the result. Every view returned points at a string literal and outlives the
 * body.
 */
#include "http/content_sniffing.hpp"

#include <array>
#include <cstddef>

namespace greeter::http {
namespace {

constexpr std::size_t kSniffLength = 512;

bool is_white_space(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Bytes that never appear in text.
bool is_binary(unsigned char c) {
  // The gaps are tab, LF, FF, CR and 0x1b. Bytes from 0x80 up pass, so UTF-8 text is not taken for
  // binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

// Only `data` is folded, and only its ASCII letters, so the prefix must already be in upper case.
bool starts_with_ignoring_case(std::string_view data, std::string_view upper_prefix) {
  if (data.size() < upper_prefix.size()) return false;
  for (std::size_t i = 0; i < upper_prefix.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    if (c != static_cast<unsigned char>(upper_prefix[i])) return false;
  }
  return true;
}

// An HTML tag counts when it is followed by a blank or ">".
bool starts_with_html_tag(std::string_view data) {
  static constexpr std::array<std::string_view, 17> kTags = {"<!DOCTYPE HTML",
                                                             "<HTML",
                                                             "<HEAD",
                                                             "<SCRIPT",
                                                             "<IFRAME",
                                                             "<H1",
                                                             "<DIV",
                                                             "<FONT",
                                                             "<TABLE",
                                                             "<A",
                                                             "<STYLE",
                                                             "<TITLE",
                                                             "<B",
                                                             "<BODY",
                                                             "<BR",
                                                             "<P",
                                                             "<!--"};
  for (const std::string_view tag : kTags) {
    // The size test keeps the read of the next byte in range: a body of just "<p" matches nothing.
    // "<body>" fails "<B", because "O" follows, and goes on to match "<BODY".
    if (!starts_with_ignoring_case(data, tag) || data.size() <= tag.size()) continue;
    const char next = data[tag.size()];
    if (next == ' ' || next == '>') return true;
  }
  return false;
}

struct Signature {
  std::string_view prefix;
  std::string_view type;
};

}  // namespace

std::string_view sniff_content_type(std::string_view body) {
  if (body.size() > kSniffLength) body = body.substr(0, kSniffLength);

  // These run before the binary scan, which would reject UTF-16 text for its zero bytes. A view
  // made from a literal stops at its first NUL, so a signature holding one needs an explicit
  // length.
  static constexpr std::array<Signature, 12> kExact = {{
      {"\xFE\xFF", "text/plain; charset=utf-16be"},
      {"\xFF\xFE", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBF", "text/plain; charset=utf-8"},
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A", "image/png"},
      {"\xFF\xD8\xFF", "image/jpeg"},
      {"BM", "image/bmp"},
      {"\x1F\x8B\x08", "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
  }};
  for (const Signature& signature : kExact) {
    if (body.starts_with(signature.prefix)) return signature.type;
  }

  std::size_t first = 0;
  while (first < body.size() && is_white_space(static_cast<unsigned char>(body[first]))) ++first;
  const std::string_view markup = body.substr(first);
  if (starts_with_html_tag(markup)) return "text/html; charset=utf-8";
  if (markup.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // An empty or all-blank body gets through this loop and counts as text.
  for (const char c : body) {
    if (is_binary(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace greeter::http
