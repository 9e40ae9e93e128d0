// Plain text pieces without any encoding: trimming and splitting. Views into the caller's text.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace tw {

// Removes the bytes of `set` from both ends of `s` (for instance HTTP's optional white space,
// " \t"). The one trim of the program: utf8::trimSpace adds Unicode's spaces to it.
inline std::string_view trim(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

// The pieces of `text` between the separators, empty ones included: "a,,b" gives "a", "" and
// "b"; the empty text gives one empty piece. Views into `text`.
inline std::vector<std::string_view> splitText(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string_view::npos; start = end + 1)
    pieces.push_back(text.substr(start, end - start));
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace tw
