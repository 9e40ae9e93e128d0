// The part file of one verified download: the body goes through SHA-256 into it in one pass,
// and it takes its final name only when size and digest match the signed manifest, and only
// after its bytes were flushed to the disk (Flush::ordered): a power cut never leaves a blob
// whose name and size are right and whose bytes are not.
//
// The part file is created on the first byte (a failed request leaves none), exclusively and
// without following a link: whatever already sits at its name, a link included, is removed
// first and never written through. It is removed whenever the object goes without a successful
// finish, unless it was marked to be kept for a later resume; a part file that finish found
// wrong is removed whatever the mark. Its final name is given only to the very file that was
// written: the part file's device and inode are compared before the rename and, at the final
// name, after it; anything else found there (a link or another file swapped in meanwhile) is
// removed and the download fails. Used by one transfer on one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/disk_calls.h"
#include "base/error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace tw {

// Calls finish makes, each when given: `checked` once the bytes are all in and match, before
// the flush (what fetched them may go on with other work: the file needs the network no more);
// `beforeRename` just before the rename (tests swap the file there).
struct PartFileHooks {
  std::function<void()> checked;
  std::function<void()> beforeRename;
};

class PartFile {
 public:
  // `size` is the expected size: at most size + 1 bytes are taken. The flush and the rename go
  // through `calls`, which must outlive the object.
  PartFile(std::string path, int64_t size, const DiskCalls& calls = DiskCalls::system(), PartFileHooks hooks = {})
      : path_(std::move(path)), size_(size), calls_(calls), hooks_(std::move(hooks)) {}
  ~PartFile();
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  // Takes up the part file that an earlier transfer of the same file left: reads its bytes
  // through the digest and goes on after them. Gives their count; 0 when there is none, or
  // when what is there is not a regular file or holds more than `size` bytes (then removed).
  int64_t resume();
  // Drops what was written and starts again from zero. False when the file cannot be emptied.
  bool restart();
  // A failure keeps the file, to be resumed (a transfer cut off). Not for a file found wrong.
  void keepOnFailure(bool keep) { keep_ = keep; }
  // The bytes taken so far.
  int64_t written() const { return count_; }
  // Whether finish found the size or the digest wrong.
  bool mismatched() const { return mismatched_; }

  // The body sink: false once size + 1 bytes are in, or when the file could not be created or
  // written (finish reports it).
  bool append(const char* data, size_t n);

  // After the body (`bodyError`: it could not be read to its end): closes the file, checks the
  // byte count and the digest against `size` and `hash`, flushes it, and renames it onto
  // `finalPath`. Gives the byte count. Errors: "open PART: reason"; the body or write error
  // joined with the close error; "size or sha256 does not match the signed manifest";
  // "fsync PART: reason"; "rename PART FINAL: reason"; "PATH: not the file that was written"
  // when the part file or the final name holds another file than the one written.
  Result<int64_t> finish(const std::optional<Error>& bodyError, const std::string& hash, const std::string& finalPath);

 private:
  bool create();
  // Whether `path` itself (no link followed) is the regular file that was written.
  bool isWritten(const std::string& path) const;

  const std::string path_;
  const int64_t size_;
  const DiskCalls& calls_;
  const PartFileHooks hooks_;
  UniqueFd fd_;
  dev_t dev_ = 0;  // of the file written, from the open descriptor
  ino_t ino_ = 0;
  bool present_ = false;  // the file at path_ is ours, to remove unless renamed or kept
  bool keep_ = false;
  bool mismatched_ = false;
  std::unique_ptr<Sha256> digest_ = std::make_unique<Sha256>();
  int64_t count_ = 0;
  int64_t writtenBack_ = 0;  // bytes whose writeback was started
  std::optional<Error> openError_, writeError_;
};

}  // namespace tw
