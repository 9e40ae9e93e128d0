// The chunk index of a large game file: how the publisher cut it (chunker.h) and the SHA-256 of
// every chunk, in file order. With it, a launcher that holds an older version of the same path
// rebuilds the new file from the chunks it already has and fetches only the others, as byte
// ranges of the whole new file on the update server.
//
// Design:
// - The update server stays a plain static tree. The publisher's `release` writes the index of
//   every game file of at least `minIndexedSize` bytes to updates/chunks/HASH (HASH: the file's
//   own SHA-256) and gives the file's manifest entry an extra key, "d": {"h": SHA-256 of the
//   index file, "s": its size}. The manifest's signature covers the index through that hash;
//   launchers that do not know the key skip it, as they skip every unknown key, so old
//   launchers and old trees work as before and the schema stays 1.
// - The launcher fetches and checks the index (size, digest, shape, total = the file's signed
//   size), cuts its older copy with the index's parameters, copies the chunks it finds there and
//   asks for the rest with "Range: bytes=A-B" requests (adjacent chunks merged into one range),
//   all written in file order through the same part file and SHA-256 check as a whole-file
//   transfer. Any failure (no older copy, a bad index, a refused range, a digest that does not
//   match) ends in the whole-file transfer.
// - Memory: the index is read whole and bounded by maxIndexBytes (4 MiB); at the default
//   parameters a file of 300 MiB has about 4,800 chunks, an index of about 170 KB, and the older
//   copy's table of chunks costs about 60 bytes per chunk; buffers are fixed (1 MiB to cut, the
//   HTTP client's 256 KiB, one copy buffer). Nothing grows with the file beyond O(chunks).
// - Why not compressed patches (zstd --patch-from): they are smaller for one pair of versions,
//   but the publisher must make and host one per older version it wants to serve, a player two
//   versions behind gets nothing, and the patch needs the old file whole in memory as a window
//   (hundreds of MiB for the large packs this is for). Chunks work from any older version, cost
//   the publisher one index per file, and keep memory flat.
//
// Format (little-endian):
//   0  "TWCHUNK1"                       8 bytes; the gear table of chunker.cpp belongs to it
//   8  min, avg, max                    3 x u32, ChunkParams::valid()
//   20 file size                        u64
//   28 chunk count                      u32
//   32 count x {length u32, SHA-256 of the chunk 32 bytes}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "delta/chunker.h"

namespace tw {

inline constexpr int64_t minIndexedSize = 1 << 20;  // smaller files are fetched whole
inline constexpr int64_t maxIndexBytes = 4 << 20;
inline constexpr size_t chunkRecordBytes = 36;
inline constexpr size_t chunkIndexHeaderBytes = 32;

// The index's path below the update base, for the file of that SHA-256.
inline std::string chunkIndexPath(std::string_view fileHash) { return "updates/chunks/" + std::string(fileHash); }

struct ChunkIndex {
  ChunkParams params;
  int64_t fileSize = 0;
  std::vector<Chunk> chunks;  // in file order, offsets filled in
};

// The index file's bytes.
std::string encodeChunkIndex(const ChunkIndex& idx);

// Reads an index and checks its shape: magic, valid parameters, no chunk of length 0 or above
// max, lengths adding up to the file size, which must be `fileSize`. Errors: "chunk index: REASON".
Result<ChunkIndex> decodeChunkIndex(std::string_view data, int64_t fileSize);

// The index of a file on disk, cut with `p`. Errors are "PATH: reason".
Result<ChunkIndex> indexFile(const std::string& path, ChunkParams p = defaultChunkParams);

}  // namespace tw
