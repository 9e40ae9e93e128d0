// The part file of one verified download: the body goes through SHA-256 into it in one pass,
// and it takes its final name only when size and digest match the signed manifest, and only
// after its bytes were flushed to the disk (Flush::ordered): a power cut never leaves a blob
// whose name and size are right and whose bytes are not.
//
// The part file is created on the first byte (a failed request leaves none), exclusively and
// without following a link: whatever already sits at its name, a link included, is removed
// first and never written through. It is removed whenever the object goes without a successful
// finish. Used by one transfer on one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/disk_calls.h"
#include "base/error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace tw {

class PartFile {
 public:
  // `size` is the expected size: at most size + 1 bytes are taken. The flush and the rename go
  // through `calls`, which must outlive the object.
  PartFile(std::string path, int64_t size, const DiskCalls& calls = DiskCalls::system())
      : path_(std::move(path)), size_(size), calls_(calls) {}
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // The body sink: false once size + 1 bytes are in, or when the file could not be created or
  // written (finish reports it).
  bool append(const char* data, size_t n);

  // After the body (`bodyError`: it could not be read to its end): closes the file, checks the
  // byte count and the digest against `size` and `hash`, flushes it, and renames it onto
  // `finalPath`. Gives the byte count. Errors: "open PART: reason"; the body or write error
  // joined with the close error; "size or sha256 does not match the signed manifest";
  // "fsync PART: reason"; "rename PART FINAL: reason".
  Result<int64_t> finish(const std::optional<Error>& bodyError, const std::string& hash, const std::string& finalPath);

 private:
  bool create();

  const std::string path_;
  const int64_t size_;
  const DiskCalls& calls_;
  UniqueFd fd_;
  bool present_ = false;  // the file at path_ is ours, to remove unless renamed
  Sha256 digest_;
  int64_t count_ = 0;
  int64_t writtenBack_ = 0;  // bytes whose writeback was started
  std::optional<Error> openError_, writeError_;
};

}  // namespace tw
