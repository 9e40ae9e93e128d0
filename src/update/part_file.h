// The part file of one verified download: the body goes through SHA-256 into it in one pass,
// and it takes its final name only when size and digest match the signed manifest.
//
// The part file is created on the first byte (a failed request leaves none), exclusively and
// without following a link: whatever already sits at its name, a link included, is removed
// first and never written through. It is removed whenever the object goes without a successful
// finish. Its final name is given only to the very file that was written: the part file's
// device and inode are compared before the rename and, at the final name, after it; anything
// else found there (a link or another file swapped in meanwhile) is removed and the download
// fails. Used by one transfer on one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace tw {

class PartFile {
 public:
  // `size` is the expected size: at most size + 1 bytes are taken.
  // `beforeRename`, when given, runs just before the rename (tests swap the file there).
  PartFile(std::string path, int64_t size, std::function<void()> beforeRename = {})
      : path_(std::move(path)), size_(size), beforeRename_(std::move(beforeRename)) {}
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // The body sink: false once size + 1 bytes are in, or when the file could not be created or
  // written (finish reports it).
  bool append(const char* data, size_t n);

  // After the body (`bodyError`: it could not be read to its end): closes the file, checks the
  // byte count and the digest against `size` and `hash`, and renames the file onto `finalPath`.
  // Gives the byte count. Errors: "open PART: reason"; the body or write error joined with the
  // close error; "size or sha256 does not match the signed manifest"; "rename PART FINAL: reason";
  // "PATH: not the file that was written" when the part file or the final name holds another
  // file than the one written.
  Result<int64_t> finish(const std::optional<Error>& bodyError, const std::string& hash, const std::string& finalPath);

 private:
  bool create();
  // Whether `path` itself (no link followed) is the regular file that was written.
  bool isWritten(const std::string& path) const;

  const std::string path_;
  const int64_t size_;
  const std::function<void()> beforeRename_;
  UniqueFd fd_;
  dev_t dev_ = 0;  // of the file written, from the open descriptor
  ino_t ino_ = 0;
  bool present_ = false;  // the file at path_ is ours, to remove unless renamed
  Sha256 digest_;
  int64_t count_ = 0;
  std::optional<Error> openError_, writeError_;
};

}  // namespace tw
