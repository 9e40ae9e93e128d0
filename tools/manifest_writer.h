// Writes a Manifest as the bytes of a manifest file. The layout is fixed so that the same
// manifest always gives the same bytes: keys in the order schema, version, name, date, notes,
// files, launcher; one file entry (and one note, one launcher build) per line, so that two
// releases compare line by line; files in the order given (callers sort them by path).
#pragma once

#include <string>
#include <string_view>

#include "manifest/manifest.h"

namespace tw {

// Every text in the manifest must be valid UTF-8 (callers check with isValidUtf8).
std::string writeManifest(const Manifest& m);

// A JSON string literal: the text between double quotes, with `"`, `\` and control
// characters escaped; other bytes are written as they are.
std::string jsonString(std::string_view text);

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool isValidUtf8(std::string_view text);

// The number of code points of a valid UTF-8 text.
size_t codePoints(std::string_view text);

}  // namespace tw
