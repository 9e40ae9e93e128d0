// The one UTF-8 rule of both programs: well-formed sequences as the standard defines them (no
// overlong forms, no surrogates, nothing above U+10FFFF), decoding, encoding, checking and
// counting. Used by the manifest reader and writer, the status record and the publisher.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/text.h"

namespace tw::utf8 {

inline constexpr char32_t replacement = 0xFFFD;

struct Rune {
  char32_t cp;  // replacement when the bytes are not well-formed
  size_t len;   // 1 for a byte that does not begin a well-formed sequence
  bool valid;
};

// Decodes the sequence at p (p < end). A byte that does not begin a well-formed sequence
// (overlong forms, surrogates, values past U+10FFFF, truncated sequences, stray continuation
// bytes) is reported as one invalid byte.
inline Rune decode(const unsigned char* p, const unsigned char* end) {
  const unsigned c = p[0];
  if (c < 0x80) return {c, 1, true};
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [&](size_t i, unsigned lo, unsigned hi) { return i < avail && p[i] >= lo && p[i] <= hi; };
  if (c >= 0xC2 && c <= 0xDF) {
    if (cont(1, 0x80, 0xBF)) return {char32_t(((c & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  } else if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF))
      return {char32_t(((c & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3, true};
  } else if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF))
      return {char32_t(((c & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)), 4,
              true};
  }
  return {replacement, 1, false};
}

// True when [p, end) is well-formed UTF-8.
inline bool valid(const unsigned char* p, const unsigned char* end) {
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const Rune r = decode(p, end);
    if (!r.valid) return false;
    p += r.len;
  }
  return true;
}

inline bool valid(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  return valid(p, p + text.size());
}

// The number of code points of a well-formed text (every byte that is not a continuation byte
// begins one).
inline size_t codePoints(std::string_view text) {
  size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTF-8 forms of the white-space characters other than ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
inline constexpr std::string_view unicodeSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

inline constexpr char asciiSpaces[] = " \t\n\v\f\r";

// Removes white space (ASCII and Unicode) from both ends.
inline std::string_view trimSpace(std::string_view s) {
  for (;;) {
    const size_t before = s.size();
    s = trim(s, asciiSpaces);
    for (std::string_view sp : unicodeSpaces) {
      if (s.starts_with(sp)) s.remove_prefix(sp.size());
      if (s.ends_with(sp)) s.remove_suffix(sp.size());
    }
    if (s.size() == before) return s;
  }
}

}  // namespace tw::utf8
