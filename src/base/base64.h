// Standard base64 (RFC 4648 alphabet, "=" padding): the text form of keys and signatures.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// On one line, with padding.
std::string encodeBase64(std::string_view bytes);

// Strict: padding required, nothing after it, CR and LF skipped, every other character outside
// the alphabet refused. Empty optional on error.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace tw
