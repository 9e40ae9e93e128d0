// Whole-file reads and writes through a temporary name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tw {

// Reads the whole file. The error text is "PATH: reason".
Result<std::string> readFile(const std::string& path);

// Reads at most `limit` bytes from the start of the file.
Result<std::string> readFilePrefix(const std::string& path, size_t limit);

// Writes `data` to `path + suffix`, flushes it, sets `mode`, and renames it onto `path`.
// On any failure the temporary file is removed and `path` is left as it was.
Result<void> writeAtomic(const std::string& path, std::string_view data, const std::string& suffix = ".tmp",
                   mode_t mode = 0644);

// Creates the folder and its missing parents with permission 0755.
Result<void> makeDirs(const std::string& path);

// The text of errno as "PATH: reason".
Error pathError(const std::string& path, int err);

// Lexical cleaning of a slash-separated path: doubled slashes, "." elements and
// ".." elements (against the element before them) are removed; an absolute path never
// climbs above "/". The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins path elements with "/", then cleans.
std::string joinPath(std::string_view a, std::string_view b);

}  // namespace tw
