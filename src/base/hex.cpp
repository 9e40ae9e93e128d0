#include "base/hex.h"

#include <cstring>

namespace tw {

namespace {

constexpr char digits[] = "0123456789abcdef";

}  // namespace

void appendHex(std::string& out, uint32_t v, int count) {
  for (int s = (count - 1) * 4; s >= 0; s -= 4) out += digits[(v >> s) & 0xF];
}

std::string toHex(std::span<const uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

// Eight characters at a time and without branches: a loop that tests each character
// mispredicts on nearly every one of a random hash, and manifests hold 20,000 of them.
bool isHashText(std::string_view s) {
  if (s.size() != 64) return false;
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  constexpr uint64_t lows7 = 0x7F7F7F7F7F7F7F7FULL;
  uint64_t bad = 0;
  for (size_t i = 0; i < 64; i += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    // With the high bits clear, adding to a byte cannot carry into the next one.
    const uint64_t low = v & lows7;
    const uint64_t digit = (low + ones * (0x80 - '0')) & ~(low + ones * (0x7F - '9'));
    const uint64_t letter = (low + ones * (0x80 - 'a')) & ~(low + ones * (0x7F - 'f'));
    bad |= (v | ~(digit | letter)) & highs;
  }
  return bad == 0;
}

std::string escapeUrlPath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace tw
