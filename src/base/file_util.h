// Whole-file reads and writes through a temporary name.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/disk_calls.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace tw {

// Reads at most `limit` bytes from the start of a regular file (links followed). The file is
// opened without waiting (a named pipe or a device never blocks the caller) and anything but a
// regular file is refused. Error texts: "PATH: reason", "PATH: Is a directory",
// "PATH: not a regular file". Callers that must refuse a longer file ask for one byte more than
// they accept.
Result<std::string> readFilePrefix(const std::string& path, size_t limit);

// readFilePrefix without a limit: for tests and tools that read files they made themselves.
Result<std::string> readFile(const std::string& path);

// A file written under a temporary name beside its final path and renamed onto that path by
// commit. The temporary file is created exclusively and without following a link, under the
// name `tempBase` followed by "." and 16 random characters, in the final path's folder; it is
// removed whenever the object goes without a successful commit (and when commit fails). Errors
// name the final path: "PATH: reason". Flushes and renames through `calls`, which must outlive
// the object. One thread at a time.
class AtomicFile {
 public:
  // `tempBase` must lie in the folder of `path`; writeAtomic uses `path` followed by its suffix.
  static Result<AtomicFile> create(const std::string& path, const std::string& tempBase,
                                   const DiskCalls& calls = DiskCalls::system());

  AtomicFile(AtomicFile&& other) noexcept
      : path_(std::move(other.path_)),
        temp_(std::exchange(other.temp_, {})),
        fd_(std::move(other.fd_)),
        calls_(other.calls_) {}
  AtomicFile& operator=(AtomicFile&&) = delete;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  Result<void> write(std::string_view data);
  // Gives the file `mode`, flushes it to stable storage (Flush::durable), closes it and renames
  // it onto the path.
  Result<void> commit(mode_t mode);

 private:
  AtomicFile(std::string path, std::string temp, UniqueFd fd, const DiskCalls& calls)
      : path_(std::move(path)), temp_(std::move(temp)), fd_(std::move(fd)), calls_(&calls) {}
  std::string path_;
  std::string temp_;  // empty once renamed or removed
  UniqueFd fd_;
  const DiskCalls* calls_;
};

// Writes `data` to `path` through an AtomicFile whose temporary name is `path + suffix`
// followed by a random tail, flushes it, sets `mode`, and renames it onto `path`. On any
// failure the temporary file is removed and `path` is left as it was.
Result<void> writeAtomic(const std::string& path, std::string_view data, const std::string& suffix = ".tmp",
                   mode_t mode = 0644);

// Creates the folder and its missing parents with permission 0755.
Result<void> makeDirs(const std::string& path);

// The text of errno as "PATH: reason".
Error pathError(const std::string& path, int err);

// Lexical cleaning of a slash-separated path: doubled slashes, "." elements and
// ".." elements (against the element before them) are removed; an absolute path never
// climbs above "/". The empty path cleans to ".".
std::string cleanPath(std::string_view path);

// Joins path elements with "/", then cleans.
std::string joinPath(std::string_view a, std::string_view b);

// The folder that holds `path`: the text before its last slash ("/" for a file at the root, "."
// for a name without a slash). Not cleaned.
std::string folderOf(std::string_view path);

}  // namespace tw
