// Hexadecimal digits, written and read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tw {

// Lowercase hexadecimal of the bytes.
std::string toHex(std::span<const uint8_t> bytes);

// Appends the low `digits` hexadecimal digits of v, lowercase, most significant first.
void appendHex(std::string& out, uint32_t v, int digits);

// The value of one hexadecimal digit (either case), or -1.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True for exactly 64 characters from 0-9 and a-f: a SHA-256 in the form used for
// manifest hashes and blob names. No line break may follow.
bool isHashText(std::string_view s);

// Percent-encodes every byte of a manifest path except the unreserved characters of URLs
// (letters, digits, "-", ".", "_", "~") and "/", so that a static server maps the URL back to
// the very bytes that the publisher's tool wrote as a file name. The launcher's requests and the
// publisher's check of an uploaded base both write paths this way.
std::string escapeUrlPath(std::string_view path);

}  // namespace tw
