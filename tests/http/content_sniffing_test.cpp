/*
 * Feeds short byte strings to sniff_content_type and compares the media type it derives from the
 * content alone. The rows cover text against binary, markup, byte order marks and file signatures,
 * and include near misses that must fall back to plain text.
 */
#include "http/content_sniffing.hpp"

#include <gtest/gtest.h>

#include <string>

namespace greeter::http {
namespace {

using namespace std::string_literals;

// The boundary rows differ by one byte: after 511 letters the NUL is byte 512 and makes the body
// binary, after 512 letters it is out of sight. Byte order marks and signatures outrank the binary
// check, so UTF-16 and GIF bodies may hold a NUL. White space is skipped before markup but not
// before a signature. A tag name needs a closing character after it, hence <pre> does not count as
// <p and a bare <html stays plain text.
TEST(SniffContentType, JudgesTheTypeFromTheFirst512Bytes) {
  const struct {
    const char* meaning;
    // Rows with a NUL need the s suffix: "ab\0cd"s keeps all five bytes, while the bare literal
    // would end after "ab".
    std::string body;
    const char* type;
  } rows[] = {
      {"short text", "ok", "text/plain; charset=utf-8"},
      {"empty", "", "text/plain; charset=utf-8"},
      {"UTF-8 text above ASCII", "gr\xC3\xBC\xC3\x9F dich\n", "text/plain; charset=utf-8"},
      {"escape and form feed are text", "a\x1b[0m\x0c", "text/plain; charset=utf-8"},
      {"a NUL makes it binary", "ab\0cd"s, "application/octet-stream"},
      {"a vertical tab makes it binary", "ab\x0b", "application/octet-stream"},
      {"0x1C makes it binary", "ab\x1c", "application/octet-stream"},
      {"binary after 512 bytes is not looked at", std::string(512, 'a') + "\0"s,
       "text/plain; charset=utf-8"},
      {"binary at byte 512 counts", std::string(511, 'a') + "\0"s, "application/octet-stream"},
      {"HTML tag closed", "<html><body>", "text/html; charset=utf-8"},
      {"HTML tag in any case after white space", " \t\r\n\x0c<hTmL lang=en>",
       "text/html; charset=utf-8"},
      {"doctype", "<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"comment", "<!-- note -->", "text/html; charset=utf-8"},
      {"one-letter tags", "<p>x</p>", "text/html; charset=utf-8"},
      {"link", "<a href=\"/\">", "text/html; charset=utf-8"},
      {"a longer name is not the tag", "<pre>x</pre>", "text/plain; charset=utf-8"},
      {"a tag at the very end is not enough", "<html", "text/plain; charset=utf-8"},
      {"XML declaration", "\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"UTF-8 byte order mark", "\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"UTF-16 big-endian mark", "\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"UTF-16 little-endian mark", "\xFF\xFE\x61\0"s, "text/plain; charset=utf-16le"},
      {"PDF", "%PDF-1.7\n", "application/pdf"},
      {"PostScript", "%!PS-Adobe-3.0", "application/postscript"},
      {"GIF", "GIF89a\x01\0"s, "image/gif"},
      {"PNG", "\x89PNG\r\n\x1a\n\0\0"s, "image/png"},
      {"JPEG", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"BMP", "BM\x36\0"s, "image/bmp"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"signatures only count at the start", " %PDF-1.7", "text/plain; charset=utf-8"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.meaning);
    EXPECT_EQ(sniff_content_type(row.body), row.type);
  }
}

}  // namespace
}  // namespace greeter::http
