// The transfer of one game file into its blob, taking up what an earlier transfer left and what
// an older version of the file already holds.
//
// - A part file left by a transfer that was cut off (a kill, a lost connection, a failed check)
//   is read through the digest again and continued with "Range: bytes=N-".
// - When the manifest names a chunk index for the file (delta/chunk_index.h) and an older copy
//   of the same path is at hand, the index is fetched and checked against the manifest's hash
//   and size, the older copy is cut into chunks, and the new file is written in order: chunks
//   found in the older copy are copied from it, the others fetched as byte ranges of the whole
//   new file ("Range: bytes=A-B", neighbouring chunks in one range).
// - Only a 206 answer whose Content-Range is exactly the range asked for, of a file of the
//   signed size, is taken. A 200 answer to a range request is the whole file: the part file
//   starts again from zero and takes it. Any other answer, an index that does not check, or a
//   rebuilt file that does not match the manifest, ends in a fetch of the whole file from zero.
// - Either way the bytes go through the part file and its SHA-256 check (part_file.h); a
//   transfer cut off keeps its part file for the next check, one found wrong loses it.
//
// One transfer per object call; any thread (the client is shared). Memory: fixed buffers, plus
// the index and the older copy's chunk table, O(chunks) (about 100 bytes per chunk).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/disk_calls.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "manifest/manifest.h"
#include "store/content.h"
#include "update/cancel_signal.h"
#include "update/http_client.h"

namespace tw {

// What the transfer may use besides the whole file at `fileUrl`.
struct TransferSource {
  std::string fileUrl;
  std::string indexUrl;           // the chunk index's URL, used only when the entry names one
  std::optional<OpenFile> older;  // an older version of the same path
};

// The limits of the transfer's requests.
struct TransferLimits {
  std::chrono::milliseconds smallRequest{0};  // the chunk index
  std::chrono::milliseconds stallWindow{0};
  int64_t stallBytes = 0;
  TransferTimeLimit body;  // every request that carries file bytes, for its length
  // The part file's seams: its flush and rename, and a call just before the rename (tests).
  const DiskCalls* disk = nullptr;  // none: the system's
  std::function<void(const std::string& partPath)> beforeRename;
  // Called at most once, when the file's bytes are all in and match, before they are flushed
  // and renamed: the transfer makes no request after it.
  std::function<void()> fetched;
};

// How the file came together.
struct TransferReport {
  int64_t size = 0;     // the file's size
  int64_t resumed = 0;  // bytes found in an earlier part file
  int64_t copied = 0;   // bytes copied from the older version
  int64_t fetched = 0;  // file bytes received (index bytes apart)
  int64_t indexBytes = 0;
  bool whole = false;   // ended in a fetch of the whole file
};

// The served or pending set's version of the file's path when it differs from `f` and can be
// opened (content.h): the older copy for a rebuild. Any thread.
std::optional<OpenFile> olderVersion(const content& c, const FileEntry& f);

// Brings `f` to `finalPath` through `partPath`. Errors as a whole-file transfer's: the status
// text of a non-200 answer to the whole-file request, the client's transport error, the part
// file's errors (part_file.h).
Result<TransferReport> transferGameFile(HttpClient& hc, const CancelSignal& ctx, const TransferLimits& limits,
                                        const FileEntry& f, TransferSource src, const std::string& partPath,
                                        const std::string& finalPath);

}  // namespace tw
