// The chunk indexes that `release` publishes beside the manifest (delta/chunk_index.h): one per
// distinct large game file, so that launchers holding an older version of the file fetch only
// the chunks they lack.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"
#include "tools/publish/game_scan.h"

namespace tw {

struct PublishedIndex {
  std::string fileHash;  // the indexed file's SHA-256: the index lives at chunkIndexPath(fileHash)
  std::string bytes;     // the index file
};

// The index of every distinct file (by hash) of at least minIndexedSize bytes, `jobs` files at
// once, in the order of `files` (hashed already). A file whose size is not the one hashed is
// an error: "PATH: changed since it was hashed; run again". Every failing file is reported,
// one per line.
Result<std::vector<PublishedIndex>> makeChunkIndexes(const std::vector<GameFile>& files, int jobs);

// Gives each entry whose file has an index its "d" reference (the index's SHA-256 and size).
void referChunkIndexes(std::vector<FileEntry>& entries, const std::vector<PublishedIndex>& indexes);

// Checks the published index of `e` in the update base `root` (root/updates/chunks/HASH): the
// manifest's size and SHA-256, its shape, and, when the game file is at root/play/PATH, that it
// is that file's index. Errors name the index file.
Result<void> verifyChunkIndex(const std::string& root, const FileEntry& e);

}  // namespace tw
