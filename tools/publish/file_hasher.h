// Hashes the files of a game folder, several at once, each streamed in blocks.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/sha256.h"
#include "tools/publish/game_scan.h"
#include "tools/publish/progress_bar.h"

namespace tw {

// SHA-256 and size of one file, read in blocks; every block read is counted in `progress`
// (which may be null). Errors are "PATH: reason".
Result<FileHash> hashFileCounted(const std::string& path, ProgressBar* progress);

// Fills in the hash of every file, `jobs` files at once. A file whose size differs from the
// size seen during the walk is an error ("changed while it was read"). Every failing file is
// reported, one per line, in the order of the list.
Result<void> hashGameFiles(std::vector<GameFile>& files, int jobs, ProgressBar* progress);

}  // namespace tw
