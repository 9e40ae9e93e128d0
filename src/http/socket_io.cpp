#include <unistd.h>

#include <cerrno>

#include "http/socket_io.h"

namespace tw {

bool copyFileRange(int sock, int fd, int64_t offset, int64_t length) {
  char buf[65536];
  while (length > 0) {
    size_t want = length < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(length) : sizeof buf;
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    struct iovec iov{buf, static_cast<size_t>(n)};
    if (!sendBuffers(sock, &iov, 1, length > n)) return false;
    offset += n;
    length -= n;
  }
  return true;
}

}  // namespace tw
