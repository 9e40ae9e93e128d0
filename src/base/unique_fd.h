// Ownership of file descriptors: one move-only owner, and an open file that carries its
// descriptor and its size in one value.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "base/error.h"

namespace tw {

// Owns one descriptor and closes it exactly once: at destruction, at reset, or through
// close(). Move-only, so no copy can close it a second time. -1 means "none".
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the owned descriptor (its result is ignored) and owns `fd` instead.
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes now and reports the system's error, for files whose last writes the close may
  // still fail (the descriptor is released whatever the outcome).
  Result<void> close(const std::string& what) {
    if (fd_ < 0) return {};
    if (::close(std::exchange(fd_, -1)) != 0) return Error{what + ": " + std::strerror(errno)};
    return {};
  }

 private:
  int fd_ = -1;
};

// An open regular file and the size it is served or read with.
struct OpenFile {
  UniqueFd fd;
  int64_t size = 0;
};

}  // namespace tw
