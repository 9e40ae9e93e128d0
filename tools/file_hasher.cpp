/*
 * Hashes files in blocks, on several threads for a whole game, and checks each against the size
 * its scan recorded.
 */
#include "tools/file_hasher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/file_util.h"
#include "tools/parallel.h"

namespace tw {

Result<FileHash> hashFileCounted(const std::string& path, ProgressBar* progress) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return pathError(path, errno);
  // One buffer per thread, reused for every file it hashes.
  thread_local std::vector<char> buf(1 << 16);
  Sha256 h;
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close(), which may change errno.
      int e = errno;
      ::close(fd);
      return pathError(path, e);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    total += n;
    if (progress) progress->addBytes(n);
  }
  ::close(fd);
  return FileHash{h.hexDigest(), total};
}

// Each call touches only its own elements of `files` and `errors`, so no lock is needed, and the
// messages come out in file order whichever thread finishes first. A file that failed keeps its
// old hash but still counts as done.
Status hashGameFiles(std::vector<GameFile>& files, int jobs, ProgressBar* progress) {
  std::vector<std::optional<Error>> errors(files.size());
  forEachIndex(files.size(), jobs, [&](size_t i) {
    GameFile& f = files[i];
    auto r = hashFileCounted(f.source, progress);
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
  std::string text;
  for (auto& e : errors) {
    if (!e) continue;
    if (!text.empty()) text += '\n';
    text += e->text;
  }
  if (!text.empty()) return Error{std::move(text)};
  return std::nullopt;
}

}  // namespace tw
