/*
 * Hashes a list of files in parallel and stores each digest in its entry, collecting failures
 * rather than stopping at the first.
 */
#include "tools/publish/file_hasher.h"

#include "base/file_util.h"
#include "base/worker_pool.h"

namespace tw {

Result<FileHash> hashFileCounted(const std::string& path, ProgressBar* progress) {
  if (!progress) return sha256File(path);
  return sha256File(path, [progress](int64_t n) { progress->addBytes(n); });
}

Result<void> hashGameFiles(std::vector<GameFile>& files, int jobs, ProgressBar* progress) {
  // One slot per file: a worker writes only to its own index, which needs no lock and keeps the
  // errors in list order.
  std::vector<Result<void>> errors(files.size());
  forEachIndex(files.size(), static_cast<size_t>(jobs), [&](size_t i) {
    GameFile& f = files[i];
    auto r = hashFileCounted(f.source, progress);
    // Counted before the result is examined, so failed files advance the bar too.
    if (progress) progress->fileDone();
    if (!r) {
      errors[i] = r.error();
    } else if (r->size != f.size) {
      errors[i] = Error{shownPath(f.source) + ": changed while it was read (" + std::to_string(f.size) + " bytes, then " +
                        std::to_string(r->size) + ")"};
    } else {
      f.hash = std::move(r->hex);
    }
  });
  return joinErrors(errors);
}

}  // namespace tw
