#include "update/part_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/file_util.h"

namespace tw {

namespace {

// How many bytes of a part file are handed to the disk at a time.
constexpr int64_t writebackStep = 4 << 20;

}  // namespace

PartFile::~PartFile() {
  fd_.reset();
  if (present_) ::unlink(path_.c_str());
}

bool PartFile::create() {
  ::unlink(path_.c_str());  // a leftover, or a link planted there: removed, never followed
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd_) {
    openError_ = Error{"open " + pathError(path_, errno).text};
    return false;
  }
  present_ = true;
  return true;
}

bool PartFile::append(const char* data, size_t n) {
  if (!fd_ && (openError_ || !create())) return false;
  const int64_t limit = size_ + 1;
  const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit - count_));
  digest_.update(data, take);
  for (size_t off = 0; off < take;) {
    ssize_t w = ::write(fd_.get(), data + off, take - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      writeError_ = Error{"write " + pathError(path_, errno).text};
      return false;
    }
    off += static_cast<size_t>(w);
  }
  count_ += static_cast<int64_t>(take);
  // The disk gets the bytes while the rest arrives: the flush before the rename then waits for
  // the last stretch only.
  if (count_ - writtenBack_ >= writebackStep) {
    startWriteback(fd_.get(), writtenBack_, count_ - writtenBack_);
    writtenBack_ = count_;
  }
  return count_ < limit;
}

Result<int64_t> PartFile::finish(const std::optional<Error>& bodyError, const std::string& hash,
                                 const std::string& finalPath) {
  if (!fd_ && (openError_ || !create())) return *openError_;  // an empty body makes its file here
  const std::optional<Error>& copyError = bodyError ? bodyError : writeError_;
  const bool matches = count_ == size_ && digest_.hexDigest() == hash;
  // The bytes reach the disk before the name does; only a file that will be renamed is flushed.
  std::optional<Error> flushError;
  if (!copyError && matches && calls_.flush(fd_.get(), path_, Flush::ordered) != 0)
    flushError = Error{"fsync " + pathError(path_, errno).text};
  auto closed = fd_.close("close " + path_);
  if (copyError || !closed) {
    std::vector<Result<void>> failures;
    if (copyError) failures.push_back(*copyError);
    failures.push_back(std::move(closed));
    return joinErrors(failures).error();
  }
  if (!matches) return Error{"size or sha256 does not match the signed manifest"};
  if (flushError) return *flushError;
  if (calls_.rename(path_.c_str(), finalPath.c_str()) != 0) {
    return Error{"rename " + path_ + " " + finalPath + ": " + std::strerror(errno)};
  }
  present_ = false;
  return count_;
}

}  // namespace tw
