/*
 * Turns bytes into base64 text and back, three bytes to four characters at a time. Both directions
 * gather bits in a 32-bit integer, high bits first. They share one alphabet: the encoder indexes
 * it directly, and the decoder uses the inverse table built from it at compile time.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tw {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 marks a byte outside the alphabet, "=", CR and LF included, so the decoder must handle those
// three before its lookup.
constexpr std::array<int8_t, 256> base64Table = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  return t;
}();

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  if (size_t rest = bytes.size() - i) {
    // The missing low bytes count as zero: "M" (77) alone gives the values 19 and 16, hence
    // "TQ==".
    uint32_t v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int n = 0;  // characters in the current group of four
  bool padded = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (padded) return std::nullopt;  // data after the padding
    if (c == '=') {
      if (n < 2) return std::nullopt;
      if (n == 2) {  // a second "=" must follow, line breaks aside
        ++i;
        while (i < text.size() && (text[i] == '\r' || text[i] == '\n')) ++i;
        if (i == text.size() || text[i] != '=') return std::nullopt;
        // Two characters hold 12 bits and the byte is the top 8: "TQ" gives 19 * 64 + 16 = 1232,
        // and 1232 >> 4 is 77, "M".
        out += static_cast<char>(acc >> 4);
      } else {
        out += static_cast<char>(acc >> 10);
        out += static_cast<char>(acc >> 2);
      }
      padded = true;
      continue;
    }
    const int v = base64Table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++n == 4) {
      out += static_cast<char>(acc >> 16);
      out += static_cast<char>(acc >> 8);
      out += static_cast<char>(acc);
      acc = 0;
      n = 0;
    }
  }
  // Padding leaves n at 2 or 3, so n shows a cut-off group only when no padding was seen.
  if (!padded && n != 0) return std::nullopt;  // missing padding
  return out;
}

}  // namespace tw
