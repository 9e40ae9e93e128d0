// How to write a new file from its chunk index and an older file: a list of steps in the new
// file's order, each either a copy of bytes of the older file or a byte range to fetch. Pure;
// any thread.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "delta/chunk_index.h"

namespace tw {

// The chunks of an older file, by digest (the first chunk met of each digest).
class OldChunks {
 public:
  void add(const Chunk& c);
  // The older chunk with that digest and length, or null.
  const Chunk* find(const ChunkDigest& d, uint32_t length) const;
  size_t size() const { return byDigest_.size(); }

 private:
  struct DigestHash {
    size_t operator()(const ChunkDigest& d) const;
  };
  std::unordered_map<ChunkDigest, Chunk, DigestHash> byDigest_;
};

struct RebuildStep {
  enum class Kind { copy, fetch };
  Kind kind = Kind::fetch;
  int64_t from = 0;    // copy: offset in the older file; fetch: offset in the new file
  int64_t length = 0;  // at least 1
};

struct RebuildPlan {
  std::vector<RebuildStep> steps;  // their lengths add up to the new size less `start`
  int64_t copied = 0;              // bytes taken from the older file
  int64_t fetched = 0;             // bytes to fetch
};

// The steps that write the new file from byte `start` on (0 <= start <= the file's size; the
// bytes before it are already written). A chunk that straddles `start` contributes its tail.
// Neighbouring fetches are one range; copies of consecutive older bytes are one copy.
RebuildPlan planRebuild(const ChunkIndex& next, const OldChunks& old, int64_t start = 0);

// The plan of a plain resume: one fetch of everything from `start` on (none when nothing is left).
RebuildPlan planTail(int64_t size, int64_t start);

}  // namespace tw
