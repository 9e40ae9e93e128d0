// Content-defined chunks: a file cut where a rolling hash of the last 64 bytes says so, so that
// an insertion or a removal moves only the cuts next to it and the chunks after it are found
// again at their new offsets. The publisher cuts each new large file this way and publishes the
// chunks' digests (chunk_index.h); the launcher cuts its older copy of the same path with the
// same parameters and fetches only the chunks it does not find there.
//
// The rolling hash is a gear hash (h = 2h + gear[byte], 64 bits): its top bits depend on the
// last 64 bytes only. A cut comes after a byte where the top bits under a mask are all zero,
// never before `min` bytes and always at `max`; between `min` and `avg` the mask has two bits
// more than log2(avg), after `avg` two bits fewer, which keeps chunk sizes close to `avg`.
//
// Pure computation; every function may run on any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace tw {

struct ChunkParams {
  uint32_t min = 0;
  uint32_t avg = 0;  // a power of two
  uint32_t max = 0;

  // Within what the launcher accepts from an index: 4 KiB <= min <= avg <= max <= 4 MiB,
  // avg a power of two of at least 2^12 and at most 2^22.
  bool valid() const;
};

// The publisher's choice: 16 KiB, 64 KiB, 256 KiB. Smaller chunks would find more of an old
// file around a change but cost a larger index and more range requests; these keep the index
// of a 300 MiB file near 170 KB, and a changed asset costs about one chunk on each side.
inline constexpr ChunkParams defaultChunkParams{16 * 1024, 64 * 1024, 256 * 1024};

using ChunkDigest = std::array<uint8_t, 32>;  // SHA-256 of a chunk's bytes

struct Chunk {
  int64_t offset = 0;
  uint32_t length = 0;
  ChunkDigest digest{};
};

// Finds the cuts of one stream, fed in pieces of any size.
class ChunkCutter {
 public:
  explicit ChunkCutter(ChunkParams p);
  // The number of bytes of [data, data + n) that belong to the current chunk: n when the
  // chunk goes on past them, fewer when it ends inside them (the rest starts the next chunk;
  // feed it again). After a cut the cutter is ready for the next chunk.
  size_t feed(const uint8_t* data, size_t n);
  // Whether the last feed ended a chunk.
  bool cut() const { return cut_; }

 private:
  const ChunkParams p_;
  uint64_t maskHard_, maskEasy_;
  uint64_t h_ = 0;
  uint32_t len_ = 0;
  bool cut_ = false;
};

// Cuts the open file `fd` from its current offset to its end, reading through one 1 MiB
// buffer, and calls `onChunk` for each chunk in order. Gives the number of bytes read.
// Errors: "PATH: reason" with `path` naming the file.
Result<int64_t> chunkFile(int fd, const std::string& path, ChunkParams p, const std::function<void(const Chunk&)>& onChunk);

}  // namespace tw
