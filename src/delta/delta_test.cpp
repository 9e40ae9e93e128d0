/*
 * Checks the path from cutting a file, through its encoded index, to the plan that rebuilds it.
 * The helpers make repeatable bytes, index them through a real file and gather the chunks of an
 * older version. The plan tests then carry out the steps on strings in memory and compare the
 * result with the new bytes, so wrong offsets show up as wrong content. The index test damages a
 * good encoding in one place at a time and expects the matching error.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

#include "base/unique_fd.h"
#include "delta/chunk_index.h"
#include "delta/rebuild_plan.h"
#include "testing/files.h"

namespace tw {
namespace {

// The standard fixes this engine's output, so a seed gives the same bytes on each run and the
// chunk counts and sizes tested below do not vary.
std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// On failure it records the error and gives back an empty index, so that `*idx` is not read
// without a value.
ChunkIndex indexOf(const std::string& data, ChunkParams p = defaultChunkParams) {
  testing::TempDir dir;
  testing::writeFile(dir / "f", data);
  auto idx = indexFile(dir / "f", p);
  EXPECT_TRUE(idx) << (idx ? "" : idx.error().text);
  return idx ? *idx : ChunkIndex{};
}

OldChunks chunksOf(const ChunkIndex& idx) {
  OldChunks old;
  for (const Chunk& c : idx.chunks) old.add(c);
  return old;
}

// Cuts 3 MiB through chunkFile, then feeds the same bytes straight to a cutter in pieces of other
// sizes and expects the cuts at the same places.
TEST(Chunker, CutsWithinBoundsAndAlikeWhateverThePiecesFed) {
  const std::string data = randomBytes(3 << 20, 1);
  const ChunkIndex idx = indexOf(data);
  ASSERT_GT(idx.chunks.size(), 20u);
  int64_t offset = 0;
  for (size_t i = 0; i < idx.chunks.size(); ++i) {
    const Chunk& c = idx.chunks[i];
    EXPECT_EQ(c.offset, offset);
    EXPECT_LE(c.length, defaultChunkParams.max);
    // The last chunk is left out because the file's end may close it before `min`.
    if (i + 1 < idx.chunks.size()) {
      EXPECT_GE(c.length, defaultChunkParams.min);
    }
    offset += c.length;
  }
  EXPECT_EQ(offset, static_cast<int64_t>(data.size()));
  const double mean = static_cast<double>(data.size()) / static_cast<double>(idx.chunks.size());
  // The bounds are 48 KiB and 96 KiB, so 3 MiB must give more than 32 and fewer than 64 chunks.
  EXPECT_GT(mean, 0.75 * defaultChunkParams.avg);
  EXPECT_LT(mean, 1.5 * defaultChunkParams.avg);

  // One byte tests state kept between feeds, 4093 falls out of step with the 1 MiB reads, and
  // 300000 exceeds `max` (262144), so a full piece must contain a cut and its rest is fed again.
  for (size_t piece : {1u, 4093u, 300000u}) {
    ChunkCutter cutter(defaultChunkParams);
    std::vector<int64_t> cuts;
    int64_t pos = 0;
    for (size_t at = 0; at < data.size();) {
      const size_t n = std::min(piece, data.size() - at);
      for (size_t fed = 0; fed < n;) {
        const size_t take = cutter.feed(reinterpret_cast<const uint8_t*>(data.data() + at + fed), n - fed);
        fed += take;
        pos += static_cast<int64_t>(take);
        // `pos` counts the bytes taken so far, so at a cut it is the end offset of the chunk just
        // closed.
        if (cutter.cut()) cuts.push_back(pos);
      }
      at += n;
    }
    for (size_t i = 0; i < cuts.size(); ++i) EXPECT_EQ(cuts[i], idx.chunks[i].offset + idx.chunks[i].length) << piece;
  }
}

// Uniform bytes never reach a content cut: every chunk is `max` long but the last.
TEST(Chunker, CutsAtMaxWhereTheContentNeverSaysSo) {
  // After 64 equal bytes the hash stops changing; if that value misses both masks, only `max` can
  // cut. 1 MiB is exactly four times 256 KiB, so here even the last chunk is full.
  const ChunkIndex idx = indexOf(std::string(1 << 20, '\0'));
  ASSERT_EQ(idx.chunks.size(), 4u);
  for (const Chunk& c : idx.chunks) EXPECT_EQ(c.length, defaultChunkParams.max);
}

// An insertion near the start and a change in the middle cost the chunks around them; the rest
// is found in the older file at shifted offsets.
TEST(RebuildPlan, FindsTheOlderChunksAroundAnInsertionAndAChange) {
  const std::string before = randomBytes(8 << 20, 2);
  std::string after = before;
  // Shifts everything after byte 1000 by 5000, so later chunks can match by digest but not by
  // offset.
  after.insert(1000, randomBytes(5000, 3));
  // XOR with a non-zero value changes each of the 100 bytes for certain.
  for (size_t i = 4 << 20; i < (4 << 20) + 100; ++i) after[i] ^= 0x5a;
  const ChunkIndex next = indexOf(after);
  const RebuildPlan plan = planRebuild(next, chunksOf(indexOf(before)));
  EXPECT_EQ(plan.copied + plan.fetched, static_cast<int64_t>(after.size()));
  // Six average chunks are 393216 bytes, out of a new file of 8393608. The lower bound is the 5100
  // bytes that were inserted or changed.
  EXPECT_LE(plan.fetched, 6 * static_cast<int64_t>(defaultChunkParams.avg));
  EXPECT_GE(plan.fetched, 5000 + 100);

  // Applying the plan gives the new bytes.
  std::string built;
  for (const RebuildStep& s : plan.steps) {
    // A copy's `from` counts in the older file and a fetch's in the new one, so each kind needs
    // its own source.
    const std::string& src = s.kind == RebuildStep::Kind::copy ? before : after;
    built += src.substr(static_cast<size_t>(s.from), static_cast<size_t>(s.length));
  }
  EXPECT_EQ(built, after);
  // Neighbouring steps of one kind that continue each other are joined.
  for (size_t i = 1; i < plan.steps.size(); ++i) {
    const RebuildStep& a = plan.steps[i - 1];
    const RebuildStep& b = plan.steps[i];
    EXPECT_FALSE(a.kind == b.kind && a.from + a.length == b.from);
  }
}

TEST(RebuildPlan, StartsInsideAChunkAndCoversOnlyTheRest) {
  const std::string before = randomBytes(2 << 20, 4);
  std::string after = before;
  // The replacement has the same length, so nothing shifts. The ten bytes have also left the
  // 64-byte hash window long before `min`, so the cuts stay put and only the first chunk's digest
  // differs.
  after.replace(0, 10, "0123456789");  // the first chunk changes
  const ChunkIndex next = indexOf(after);
  const OldChunks old = chunksOf(indexOf(before));
  const int64_t first = next.chunks[0].length;
  // The starts cover the beginning, a point inside the first chunk, its last byte, the border, a
  // point inside the second chunk, and the end of the file, where no step is left.
  for (int64_t start : {int64_t{0}, int64_t{5}, first - 1, first, first + 7, static_cast<int64_t>(after.size())}) {
    const RebuildPlan plan = planRebuild(next, old, start);
    EXPECT_EQ(plan.copied + plan.fetched, static_cast<int64_t>(after.size()) - start) << start;
    std::string built = after.substr(0, static_cast<size_t>(start));
    for (const RebuildStep& s : plan.steps) {
      const std::string& src = s.kind == RebuildStep::Kind::copy ? before : after;
      built += src.substr(static_cast<size_t>(s.from), static_cast<size_t>(s.length));
    }
    EXPECT_EQ(built, after) << start;
    // Only the first chunk is missing from the older file: a start of 5 fetches `first` - 5 bytes,
    // and from `first` on nothing is fetched.
    EXPECT_EQ(plan.fetched, std::max<int64_t>(first - start, 0)) << start;
  }
  EXPECT_TRUE(planTail(100, 100).steps.empty());
  ASSERT_EQ(planTail(100, 40).steps.size(), 1u);
  EXPECT_EQ(planTail(100, 40).steps[0].from, 40);
}

TEST(ChunkIndex, ReadsWhatItWritesAndRefusesWhatDoesNotFit) {
  const std::string data = randomBytes(600000, 5);
  const ChunkIndex idx = indexOf(data);
  const std::string bytes = encodeChunkIndex(idx);
  EXPECT_EQ(bytes.size(), chunkIndexHeaderBytes + idx.chunks.size() * chunkRecordBytes);
  auto back = decodeChunkIndex(bytes, static_cast<int64_t>(data.size()));
  ASSERT_TRUE(back) << back.error().text;
  ASSERT_EQ(back->chunks.size(), idx.chunks.size());
  for (size_t i = 0; i < idx.chunks.size(); ++i) {
    EXPECT_EQ(back->chunks[i].offset, idx.chunks[i].offset);
    EXPECT_EQ(back->chunks[i].digest, idx.chunks[i].digest);
  }

  // Overwrites as many bytes as `with` has, so the total length stays right and the length check
  // does not hide the error wanted.
  auto patched = [&](size_t at, std::string_view with) {
    std::string b = bytes;
    b.replace(at, with.size(), with);
    return b;
  };
  const std::string zero4(4, '\0');
  // The byte strings are little-endian: 00 80 01 00 is 98304, between `min` and `max` but no power
  // of two, and 00 00 10 00 is 1048576, above `max`. A first length of 1 is allowed by itself but
  // leaves the sum short. Their explicit length of 4 keeps the zero bytes, at which a plain
  // literal would end.
  struct Case {
    std::string data;
    int64_t size;
    const char* error;
  } cases[] = {
      {"", static_cast<int64_t>(data.size()), "chunk index: not an index"},
      {patched(0, "TWCHUNK2"), static_cast<int64_t>(data.size()), "chunk index: not an index"},
      {patched(12, std::string("\x00\x80\x01\x00", 4)), static_cast<int64_t>(data.size()), "chunk index: unknown parameters"},
      {bytes, static_cast<int64_t>(data.size()) + 1, "chunk index: not the file's size"},
      {bytes.substr(0, bytes.size() - 1), static_cast<int64_t>(data.size()), "chunk index: bad length"},
      {bytes + std::string(36, '\0'), static_cast<int64_t>(data.size()), "chunk index: bad length"},
      {patched(chunkIndexHeaderBytes, zero4), static_cast<int64_t>(data.size()), "chunk index: bad chunk length"},
      {patched(chunkIndexHeaderBytes, std::string("\x00\x00\x10\x00", 4)), static_cast<int64_t>(data.size()),
       "chunk index: bad chunk length"},
      {patched(chunkIndexHeaderBytes, std::string("\x01\x00\x00\x00", 4)), static_cast<int64_t>(data.size()),
       "chunk index: chunks short of the file's size"},
  };
  for (const auto& c : cases) {
    auto r = decodeChunkIndex(c.data, c.size);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text, c.error);
  }
}

}  // namespace
}  // namespace tw
