// Writes a Manifest as the bytes of a manifest file. The layout is fixed so that the same
// manifest always gives the same bytes: keys in the order schema, version, name, date, notes,
// files, launcher; one file entry (and one note, one launcher build) per line, so that two
// releases compare line by line; files in the order given (callers sort them by path).
#pragma once

#include <string>
#include <string_view>

#include "manifest/manifest.h"

namespace tw {

// Every text in the manifest must be valid UTF-8 (callers check with utf8::valid). Strings
// are written with `"`, `\` and control characters escaped, other bytes as they are.
std::string writeManifest(const Manifest& m);

}  // namespace tw
