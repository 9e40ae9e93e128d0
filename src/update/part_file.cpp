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
  return count_ < limit;
}

Result<int64_t> PartFile::finish(const std::optional<Error>& bodyError, const std::string& hash,
                                 const std::string& finalPath) {
  if (!fd_ && (openError_ || !create())) return *openError_;  // an empty body makes its file here
  const std::optional<Error>& copyError = bodyError ? bodyError : writeError_;
  auto closed = fd_.close("close " + path_);
  if (copyError || !closed) {
    std::vector<Result<void>> failures;
    if (copyError) failures.push_back(*copyError);
    failures.push_back(std::move(closed));
    return joinErrors(failures).error();
  }
  if (count_ != size_ || digest_.hexDigest() != hash) return Error{"size or sha256 does not match the signed manifest"};
  if (beforeRename_) beforeRename_();
  if (!isWritten(path_)) return Error{path_ + ": not the file that was written"};  // removed with present_
  if (::rename(path_.c_str(), finalPath.c_str()) != 0) {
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
