// The JSON reader behind parseManifest. Internal to this folder.
#pragma once

#include <string_view>

#include "base/error.h"
#include "manifest/manifest.h"

namespace tw {

// Reads the JSON text `data` into `out`, which must be a fresh Manifest. The whole text is
// checked for syntax: a syntax error anywhere wins over a type error met earlier, and of the
// type errors the first in document order is reported. On error `out` holds partial values
// and must be dropped. The error text carries no prefix and names a byte offset.
Status readManifestJson(std::string_view data, Manifest& out);

// True when key names field (lowercase ASCII) without regard to letter case, under Unicode
// simple case folding: "VERSION" and "ver\u017Fion" name "version".
bool keyFoldEquals(std::string_view key, std::string_view field);

}  // namespace tw
