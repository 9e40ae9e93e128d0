// The pieces of a content update that touch no network: which files to fetch, the progress of
// their transfers, and the manifest pairs kept in the content area (the incoming set's, written
// before the first file is fetched, and the stored one, replaced once every file is in place).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk_calls.h"
#include "base/error.h"
#include "manifest/manifest.h"
#include "store/content_layout.h"

namespace tw {

// The files to fetch: in manifest order, those that `available` says are missing, one per hash.
std::vector<const FileEntry*> neededFiles(const Manifest& m, const std::function<bool(const FileEntry&)>& available);

// The finished share of a download, for file finished. Any thread.
class ByteProgress {
 public:
  explicit ByteProgress(const std::vector<const FileEntry*>& files);
  // Adds a finished file's bytes; gives the bytes finished so far over the total (a total below
  // 1 counting as 1). The last file of a complete download gives exactly 1.
  double add(int64_t bytes);

 private:
  std::mutex mu_;  // guards done_
  int64_t done_ = 0;
  int64_t total_ = 0;
};

// Records the set being fetched: its verified pair beside the stored one, so that a later start
// keeps the blobs it names. Replaces an earlier incoming set.
Result<void> recordIncoming(const ContentLayout& p, std::string_view manifest, std::string_view signature);

// Removes the part files in content/tmp that belong to no file of `m`: a part file is kept
// across checks only for the incoming set.
void dropStrayParts(const ContentLayout& p, const Manifest& m);

// Replaces the stored pair with this one and drops the incoming record. Both new files are
// written in full and flushed all the way to the disk before either takes its name, and on any
// failure the old pair is put back, so the stored pair stays one that verifies; the content
// folder's entries are flushed last. The blobs the pair names must be on the disk already, their
// folder flushed. Errors name the file: "PATH: reason".
Result<void> storePair(const ContentLayout& p, std::string_view manifest, std::string_view signature,
                       const DiskCalls& calls = DiskCalls::system());

}  // namespace tw
