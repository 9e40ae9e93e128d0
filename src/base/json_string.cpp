/*
 * Writes a text as one JSON string literal, appended to the caller's buffer. ASCII bytes go
 * through the table of named escapes first and then the numeric form; bytes from 0x80 up are
 * copied singly in minimal mode and decoded as UTF-8 in htmlSafe mode.
 */
#include "base/json_string.h"

#include <array>
#include <string_view>

#include "base/hex.h"
#include "base/utf8.h"

namespace tw {

namespace {

// The characters JSON writes with a two-character escape; empty for every other byte.
constexpr std::array<std::string_view, 128> namedEscapes = [] {
  std::array<std::string_view, 128> t{};
  t['"'] = "\\\"";
  t['\\'] = "\\\\";
  t['\b'] = "\\b";
  t['\f'] = "\\f";
  t['\n'] = "\\n";
  t['\r'] = "\\r";
  t['\t'] = "\\t";
  return t;
}();

void escapeU(std::string& out, uint32_t c) {
  out += "\\u";
  appendHex(out, c, 4);
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text, JsonEscapes escapes) {
  const bool htmlSafe = escapes == JsonEscapes::htmlSafe;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  out += '"';
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      // Looked up before the range test below, since \n and its like are also under 0x20.
      if (!namedEscapes[c].empty()) {
        out += namedEscapes[c];
      } else if (c < 0x20 || (htmlSafe && (c == '<' || c == '>' || c == '&'))) {
        escapeU(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++p;
      continue;
    }
    if (!htmlSafe) {
      out += static_cast<char>(c);
      ++p;
      continue;
    }
    const utf8::Rune r = utf8::decode(p, end);
    if (!r.valid) {
      escapeU(out, 0xFFFD);  // one replacement per byte that begins no well-formed sequence
    } else if (r.cp == 0x2028 || r.cp == 0x2029) {
      escapeU(out, r.cp);
    } else {
      out.append(reinterpret_cast<const char*>(p), r.len);
    }
    // Relies on decode giving a length of at least 1 for a malformed byte too; with 0 the loop
    // would not end.
    p += r.len;
  }
  out += '"';
}

}  // namespace tw
