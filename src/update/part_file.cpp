#include "update/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  if (present_ && !keep_) ::unlink(path_.c_str());
}

int64_t PartFile::resume() {
  UniqueFd fd(::open(path_.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > size_) {
    ::unlink(path_.c_str());  // create() makes it anew, and removes a link or anything else there
    return 0;
  }
  std::vector<char> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    ssize_t got = ::read(fd.get(), buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    digest_->update(buf.data(), static_cast<size_t>(got));
    total += got;
  }
  if (total != st.st_size || ::lseek(fd.get(), 0, SEEK_END) != total) {
    digest_ = std::make_unique<Sha256>();
    ::unlink(path_.c_str());
    return 0;
  }
  ::fcntl(fd.get(), F_SETFL, 0);
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  fd_ = std::move(fd);
  present_ = true;
  count_ = total;
  return total;
}

bool PartFile::restart() {
  digest_ = std::make_unique<Sha256>();
  count_ = 0;
  writtenBack_ = 0;
  if (!fd_) return true;
  return ::ftruncate(fd_.get(), 0) == 0 && ::lseek(fd_.get(), 0, SEEK_SET) == 0;
}

bool PartFile::create() {
  ::unlink(path_.c_str());  // a leftover, or a link planted there: removed, never followed
  fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd_) {
    openError_ = Error{"open " + pathError(path_, errno).text};
    return false;
  }
  present_ = true;
  struct stat st {};
  if (::fstat(fd_.get(), &st) == 0) {
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  return true;
}

bool PartFile::isWritten(const std::string& path) const {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == dev_ && st.st_ino == ino_;
}

bool PartFile::append(const char* data, size_t n) {
  if (!fd_ && (openError_ || !create())) return false;
  const int64_t limit = size_ + 1;
  const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit - count_));
  digest_->update(data, take);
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
    calls_.writeback(fd_.get(), writtenBack_, count_ - writtenBack_);
    writtenBack_ = count_;
  }
  return count_ < limit;
}

Result<int64_t> PartFile::finish(const std::optional<Error>& bodyError, const std::string& hash,
                                 const std::string& finalPath) {
  if (!fd_ && (openError_ || !create())) return *openError_;  // an empty body makes its file here
  const std::optional<Error>& copyError = bodyError ? bodyError : writeError_;
  const bool matches = count_ == size_ && digest_->hexDigest() == hash;
  // The bytes reach the disk before the name does; only a file that will be renamed is flushed.
  std::optional<Error> flushError;
  if (!copyError && matches) {
    if (hooks_.checked) hooks_.checked();
    if (calls_.flush(fd_.get(), path_, Flush::ordered) != 0)
      flushError = Error{"fsync " + pathError(path_, errno).text};
  }
  auto closed = fd_.close("close " + path_);
  if (writeError_ || !closed) keep_ = false;  // only a body cut short leaves a part file to resume
  if (copyError || !closed) {
    std::vector<Result<void>> failures;
    if (copyError) failures.push_back(*copyError);
    failures.push_back(std::move(closed));
    return joinErrors(failures).error();
  }
  if (!matches) {
    keep_ = false;
    mismatched_ = true;
    return Error{"size or sha256 does not match the signed manifest"};
  }
  if (flushError) return *flushError;
  if (hooks_.beforeRename) hooks_.beforeRename();
  if (!isWritten(path_)) return Error{path_ + ": not the file that was written"};  // removed with present_
  if (calls_.rename(path_.c_str(), finalPath.c_str()) != 0) {
    return Error{"rename " + path_ + " " + finalPath + ": " + std::strerror(errno)};
  }
  present_ = false;
  if (!isWritten(finalPath)) {
    // Swapped between the check and the rename: what took the final name is not ours to keep.
    ::unlink(finalPath.c_str());
    return Error{finalPath + ": not the file that was written"};
  }
  return count_;
}

}  // namespace tw
