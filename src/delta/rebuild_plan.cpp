/*
 * Walks the new file's chunks in order and looks each one up among the older file's: a hit becomes
 * a copy, a miss a fetch. Both planners add their steps through append, which keeps the byte
 * totals and joins neighbours.
 */
#include "delta/rebuild_plan.h"

#include <cstring>

namespace tw {

size_t OldChunks::DigestHash::operator()(const ChunkDigest& d) const {
  size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);  // already uniformly distributed
  return h;
}

void OldChunks::add(const Chunk& c) { byDigest_.emplace(c.digest, c); }

const Chunk* OldChunks::find(const ChunkDigest& d, uint32_t length) const {
  auto it = byDigest_.find(d);
  return it != byDigest_.end() && it->second.length == length ? &it->second : nullptr;
}

namespace {

// Appends a step, joining it to the last one when they continue each other.
void append(RebuildPlan& plan, RebuildStep::Kind kind, int64_t from, int64_t length) {
  // Keeps empty steps out of a plan, as when planTail starts at the file's end.
  if (length <= 0) return;
  (kind == RebuildStep::Kind::copy ? plan.copied : plan.fetched) += length;
  if (!plan.steps.empty()) {
    RebuildStep& last = plan.steps.back();
    // A fetch of 10 bytes from 0 followed by one from 10 becomes a single step of 20.
    if (last.kind == kind && last.from + last.length == from) {
      last.length += length;
      return;
    }
  }
  plan.steps.push_back({kind, from, length});
}

}  // namespace

RebuildPlan planRebuild(const ChunkIndex& next, const OldChunks& old, int64_t start) {
  RebuildPlan plan;
  for (const Chunk& c : next.chunks) {
    const int64_t end = c.offset + c.length;
    if (end <= start) continue;
    // For a chunk at 100 of length 50 and a `start` of 120, 20 bytes are skipped and 30 remain, in
    // either file.
    const int64_t skip = start > c.offset ? start - c.offset : 0;
    if (const Chunk* have = old.find(c.digest, c.length)) {
      append(plan, RebuildStep::Kind::copy, have->offset + skip, c.length - skip);
    } else {
      append(plan, RebuildStep::Kind::fetch, c.offset + skip, c.length - skip);
    }
  }
  return plan;
}

RebuildPlan planTail(int64_t size, int64_t start) {
  RebuildPlan plan;
  append(plan, RebuildStep::Kind::fetch, start, size - start);
  return plan;
}

}  // namespace tw
