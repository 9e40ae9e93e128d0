// The JSON reader behind parseManifest. Internal to this folder.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"

namespace tw {

// What the reader notes about an entry of `Files` while its text is still in the processor's
// cache, for the checks that follow the reading.
struct EntryCheck {
  bool fieldsOk;      // the path passes validPath, the hash the hash pattern, the size its range
  uint64_t pathHash;  // a hash of the path, for the check for repeated paths
};

// Reads the JSON text `data` into `out`, which must be a fresh Manifest. The whole text is
// checked for syntax: a syntax error anywhere wins over a type error met earlier, and of the
// type errors the first in document order is reported. On error `out` holds partial values
// and must be dropped. The error text carries no prefix and names a byte offset. On success
// `checks` has one element per entry of out.Files.
Result<void> readManifestJson(std::string_view data, Manifest& out, std::vector<EntryCheck>& checks);

// The checks of one entry, made by the reader as soon as the entry is read (manifest.cpp).
EntryCheck checkEntry(const FileEntry& e);

// True when key names field (lowercase ASCII) without regard to letter case, under Unicode
// simple case folding: "VERSION" and "ver\u017Fion" name "version".
bool keyFoldEquals(std::string_view key, std::string_view field);

}  // namespace tw
