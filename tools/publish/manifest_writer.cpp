/*
 * Turns a Manifest into its file text by appending to one string in a fixed order, so the spacing
 * and line breaks are all decided here. Free texts pass through the escaping wrapper, while hashes
 * and numbers are appended as they are.
 */
#include "tools/publish/manifest_writer.h"

#include "base/json_string.h"

namespace tw {

namespace {

// The qualified call reaches the two-argument function of base/json_string.h instead of this
// wrapper.
std::string jsonString(std::string_view text) { return tw::jsonString(text, JsonEscapes::minimal); }

}  // namespace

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
    out += f.H;
    out += "\", \"s\": ";
    out += std::to_string(f.S);
    if (f.D) out += ", \"d\": {\"h\": \"" + f.D->H + "\", \"s\": " + std::to_string(f.D->S) + "}";
    out += i + 1 < m.Files.size() ? "},\n" : "}\n";
  }
  // No line break yet: a launcher section must be able to put its comma right after the bracket.
  out += "  ]";
  if (m.Launcher) {
    out += ",\n  \"launcher\": {\n    \"version\": " + std::to_string(m.Launcher->Version) + ",\n";
    if (m.Launcher->Files.empty()) {
      out += "    \"files\": {}\n";
    } else {
      out += "    \"files\": {\n";
      size_t i = 0;
      for (const auto& [key, b] : m.Launcher->Files) {
        // The map has no index, so i counts along: with two builds, 1 < 2 adds a comma and 2 < 2
        // ends the list.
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
