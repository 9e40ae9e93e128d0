/*
 * Builds the manifest text by appending to one string, with separators and line breaks written by
 * hand so that the layout stays under this code's control. Free text passes through jsonString,
 * which escapes only what JSON requires and copies other bytes unchanged; it does no encoding
 * check, so isValidUtf8 has to be run on the texts beforehand. Nothing here keeps state between
 * calls, and the same input gives the same bytes.
 */
#include "tools/manifest_writer.h"

#include <cstdio>

namespace tw {

std::string jsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char ch : text) {
    // Plain char may be signed: a byte such as 0xc3 would then be negative, pass the c < 0x20 test
    // below and be escaped as a control character.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  while (i < n) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // The lead byte gives the length and the top bits of the code point. 0xc0 and 0xc1 are left
    // out because they could only begin overlong forms, and bytes above 0xf4 because they would
    // exceed U+10FFFF.
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off by the end of the text
    // is never read past it.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = byte(i + k);
      if ((cc & 0xc0) != 0x80) return false;
      cp = cp << 6 | (cc & 0x3f);
    }
    // Lead bytes alone do not settle these cases. E0 80 AF decodes to 0x2f, below 0x800, so it is
    // overlong; ED A0 80 gives 0xd800, a surrogate; F4 90 80 80 gives 0x110000, too high.
    if ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    i += len;
  }
  return true;
}

size_t codePoints(std::string_view text) {
  size_t count = 0;
  // Continuation bytes have the form 10xxxxxx; counting the others counts one lead byte per
  // character, so C3 A9 adds 1.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return count;
}

std::string writeManifest(const Manifest& m) {
  std::string out;
  out.reserve(256 + m.Files.size() * 120);
  out += "{\n  \"schema\": " + std::to_string(m.Schema) + ",\n";
  out += "  \"version\": " + std::to_string(m.Version) + ",\n";
  out += "  \"name\": " + jsonString(m.Name) + ",\n";
  out += "  \"date\": " + jsonString(m.Date) + ",\n";
  if (m.Notes.empty()) {
    out += "  \"notes\": [],\n";
  } else {
    out += "  \"notes\": [\n";
    for (size_t i = 0; i < m.Notes.size(); ++i) {
      out += "    " + jsonString(m.Notes[i]) + (i + 1 < m.Notes.size() ? ",\n" : "\n");
    }
    out += "  ],\n";
  }
  out += "  \"files\": [\n";
  for (size_t i = 0; i < m.Files.size(); ++i) {
    const FileEntry& f = m.Files[i];
    out += "    {\"p\": ";
    out += jsonString(f.P);
    out += ", \"h\": \"";
    // The hash is written without escaping, so it must hold no quote, backslash or control
    // character; hex text meets this.
    out += f.H;
    out += "\", \"s\": ";
    out += std::to_string(f.S);
    out += i + 1 < m.Files.size() ? "},\n" : "}\n";
  }
  out += "  ]";
  // The comma that follows the files array is written here, since JSON allows none after the last
  // member and the launcher is optional.
  if (m.Launcher) {
    out += ",\n  \"launcher\": {\n    \"version\": " + std::to_string(m.Launcher->Version) + ",\n";
    if (m.Launcher->Files.empty()) {
      out += "    \"files\": {}\n";
    } else {
      out += "    \"files\": {\n";
      size_t i = 0;
      for (const auto& [key, b] : m.Launcher->Files) {
        // The map gives no position, so i counts the entries written; the one that brings it to
        // size() gets no comma.
        out += "      " + jsonString(key) + ": {\"url\": " + jsonString(b.URL) + ", \"h\": \"" + b.H +
               "\", \"s\": " + std::to_string(b.S) + (++i < m.Launcher->Files.size() ? "},\n" : "}\n");
      }
      out += "    }\n";
    }
    out += "  }";
  }
  out += "\n}\n";
  return out;
}

}  // namespace tw
