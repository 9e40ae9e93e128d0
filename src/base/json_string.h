// JSON string literals as both programs write them: the status record the page reads and the
// manifest the publisher writes.
#pragma once

#include <string>
#include <string_view>

namespace tw {

enum class JsonEscapes {
  // `"`, `\` and the control characters below U+0020 (\b \f \n \r \t by name, the others as
  // \u00XX); every other byte as it is, so a text that is not UTF-8 stays as it was.
  minimal,
  // Also `<`, `>`, `&`, U+2028 and U+2029 as \uXXXX, so that the text is safe inside a page's
  // script, and each byte that begins no well-formed UTF-8 sequence as \ufffd, so that the
  // output is always UTF-8.
  htmlSafe,
};

// Appends the text between double quotes.
void appendJsonString(std::string& out, std::string_view text, JsonEscapes escapes);

inline std::string jsonString(std::string_view text, JsonEscapes escapes) {
  std::string out;
  out.reserve(text.size() + 2);
  appendJsonString(out, text, escapes);
  return out;
}

}  // namespace tw
