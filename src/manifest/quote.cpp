// quote(): a text between double quotes with backslash escapes, for error messages that name
// a path or a platform key. Printable characters (letters, marks, numbers, punctuation,
// symbols and the ASCII space) stay as they are; everything else is escaped.
#include <algorithm>
#include <iterator>

#include "base/hex.h"
#include "base/utf8.h"
#include "manifest/manifest.h"

namespace tw {
namespace {

struct Range {
  char32_t lo, hi;
};

constexpr Range printRanges[] = {
#include "manifest/print_table.inc"
};

bool isPrint(char32_t cp) {
  auto it = std::upper_bound(std::begin(printRanges), std::end(printRanges), cp,
                             [](char32_t c, const Range& r) { return c < r.lo; });
  return it != std::begin(printRanges) && cp <= std::prev(it)->hi;
}

}  // namespace

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const utf8::Rune r = utf8::decode(p, end);
    if (!r.valid) {
      out += "\\x";
      appendHex(out, *p, 2);
      ++p;
      continue;
    }
    const char32_t cp = r.cp;
    if (cp == '"' || cp == '\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (isPrint(cp)) {
      out.append(reinterpret_cast<const char*>(p), r.len);
    } else {
      switch (cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (cp < 0x20 || cp == 0x7F) {
            out += "\\x";
            appendHex(out, cp, 2);
          } else if (cp < 0x10000) {
            out += "\\u";
            appendHex(out, cp, 4);
          } else {
            out += "\\U";
            appendHex(out, cp, 8);
          }
      }
    }
    p += r.len;
  }
  out += '"';
  return out;
}

}  // namespace tw
