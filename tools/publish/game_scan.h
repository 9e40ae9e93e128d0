// Walks a game folder and lists the files that a manifest will name, refusing what the
// launcher would refuse: a name that fails the manifest path rule (backslash, colon, hidden
// file or folder other than .well-known, over 300 bytes), a name that is not UTF-8, a symbolic
// link that leads outside the folder or nowhere, a link loop, anything but files and folders,
// too many files, a file or a total over the size limits, no index.html at the top.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw {

struct GameFile {
  std::string path;    // manifest path: relative, "/"-separated
  std::string source;  // the file to read (symbolic links inside the folder are followed)
  int64_t size = 0;    // size when the folder was walked
  std::string hash;    // filled in by hashGameFiles
};

// The files in byte order of their paths. Every problem found is reported, one per line,
// each naming its file as `dir` joined with the path.
Result<std::vector<GameFile>> scanGame(const std::string& dir);

// The path as shown in messages: written as it is, or quoted with escapes when it holds
// control characters.
std::string shownPath(const std::string& path);

// `dir` and a relative path joined with one "/" (no other cleaning).
std::string joinShown(const std::string& dir, const std::string& rel);

}  // namespace tw
