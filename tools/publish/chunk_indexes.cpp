/*
 * Makes chunk indexes for large game files, links manifest entries to them and later checks the
 * published result. The file's hash joins the steps: makeChunkIndexes keeps one index per hash,
 * and referChunkIndexes finds entries by that hash. References must be set before the manifest is
 * written and signed, as they are part of the entries.
 */
#include "tools/publish/chunk_indexes.h"

#include <sys/stat.h>

#include <unordered_map>
#include <unordered_set>

#include "base/file_util.h"
#include "base/sha256.h"
#include "base/worker_pool.h"
#include "delta/chunk_index.h"

namespace tw {

Result<std::vector<PublishedIndex>> makeChunkIndexes(const std::vector<GameFile>& files, int jobs) {
  // These pointers lead into files, which must stay unchanged until the workers finish.
  std::vector<const GameFile*> large;
  std::unordered_set<std::string> seen;
  for (const auto& f : files) {
    // The size test comes first, so small files never enter the set; of several files with one
    // hash, the first is indexed.
    if (f.size >= minIndexedSize && seen.insert(f.hash).second) large.push_back(&f);
  }
  std::vector<PublishedIndex> out(large.size());
  std::vector<Result<void>> errors(large.size());
  // Each task writes only to slot i of out and errors, both sized beforehand, so the workers need
  // no lock and the order does not depend on which finishes first.
  forEachIndex(large.size(), static_cast<size_t>(jobs), [&](size_t i) {
    const GameFile& f = *large[i];
    auto idx = indexFile(f.source);
    if (!idx) {
      errors[i] = Error{shownPath(f.source) + ": " + idx.error().text};
    } else if (idx->fileSize != f.size) {
      errors[i] = Error{shownPath(f.source) + ": changed since it was hashed; run again"};
    } else {
      out[i] = PublishedIndex{f.hash, encodeChunkIndex(*idx)};
    }
  });
  if (auto r = joinErrors(errors); !r) return r.error();
  return out;
}

void referChunkIndexes(std::vector<FileEntry>& entries, const std::vector<PublishedIndex>& indexes) {
  std::unordered_map<std::string, ChunkIndexRef> refs;
  for (const auto& i : indexes) refs[i.fileHash] = ChunkIndexRef{sha256Hex(i.bytes), static_cast<int64_t>(i.bytes.size())};
  for (auto& e : entries) {
    // Entries with equal hashes share one reference; an entry with no match keeps its D as it was.
    if (auto it = refs.find(e.H); it != refs.end()) e.D = it->second;
  }
}

Result<void> verifyChunkIndex(const std::string& root, const FileEntry& e) {
  const std::string path = root + "/" + chunkIndexPath(e.H);
  auto fail = [&](const std::string& why) { return Error{shownPath(path) + " (chunk index of " + e.P + "): " + why}; };
  if (!e.D) return {};
  // The extra byte lets a file longer than the limit differ in size from a reference of exactly
  // maxIndexBytes, without reading all of it.
  auto data = readFilePrefix(path, static_cast<size_t>(maxIndexBytes) + 1);
  if (!data) return fail(data.error().text);
  if (static_cast<int64_t>(data->size()) != e.D->S || sha256Hex(*data) != e.D->H) {
    return fail("size or sha256 does not match the signed manifest");
  }
  auto idx = decodeChunkIndex(*data, e.S);
  if (!idx) return fail(idx.error().text);
  const std::string file = root + "/play/" + e.P;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || st.st_size != e.S) return {};  // the game file is checked on its own
  // Rebuilt with the parameters stored in the published index, since other parameters could cut
  // the same file differently and the byte comparison would fail.
  auto again = indexFile(file, idx->params);
  if (!again) return fail(again.error().text);
  if (encodeChunkIndex(*again) != *data) return fail("does not describe " + shownPath(file));
  return {};
}

}  // namespace tw
