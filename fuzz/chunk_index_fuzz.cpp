// The chunk index reader on any bytes, and the plan made from what it accepts. The input's
// first eight bytes are the signed file size (little-endian), the rest the index file.
// Besides not crashing: an accepted index encodes back to its own bytes, its chunks tile the
// file, and a plan against an older file made of every second chunk covers the file exactly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "delta/chunk_index.h"
#include "delta/rebuild_plan.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t fileSize = 0;
  for (int i = 7; i >= 0; --i) fileSize = (fileSize << 8) | data[i];
  fileSize &= (uint64_t{1} << 40) - 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 8, size - 8);
  auto idx = tw::decodeChunkIndex(bytes, static_cast<int64_t>(fileSize));
  if (!idx) return 0;
  FUZZ_CHECK(tw::encodeChunkIndex(*idx) == bytes, "encode(decode(x)) differs from x");
  tw::OldChunks old;
  int64_t at = 0;
  for (size_t i = 0; i < idx->chunks.size(); ++i) {
    FUZZ_CHECK(idx->chunks[i].offset == at, "chunks do not tile the file");
    at += idx->chunks[i].length;
    if (i % 2 == 0) old.add(idx->chunks[i]);
  }
  for (int64_t start : {int64_t{0}, idx->fileSize / 3, idx->fileSize}) {
    tw::RebuildPlan plan = tw::planRebuild(*idx, old, start);
    FUZZ_CHECK(plan.copied + plan.fetched == idx->fileSize - start, "the plan does not cover the rest of the file");
  }
  return 0;
}
