#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tw {

// Lowercase hexadecimal of the bytes.
std::string toHex(std::span<const uint8_t> bytes);

// True for exactly 64 characters from 0-9 and a-f: a SHA-256 in the form used for
// manifest hashes and blob names. No line break may follow.
bool isHashText(std::string_view s);

}  // namespace tw
