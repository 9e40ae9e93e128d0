/*
 * Portable send loops that the platform files build on. sendAll pushes a buffer list through
 * partial writes; copyFileRange reads a file piece by piece and hands each piece to the platform's
 * sendBuffers, which calls back into sendAll.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "http/socket_io.h"

namespace tw {

bool sendAll(int sock, struct iovec* iov, int count, int flags) {
  while (count > 0) {
    struct msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(sock, &msg, flags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    size_t left = static_cast<size_t>(n);
    // Steps past finished buffers, empty ones included, changing the caller's array. With lengths
    // 5 and 10 and 8 bytes sent, the second resumes at byte 3.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

bool copyFileRange(int sock, int fd, int64_t offset, int64_t length) {
  char buf[65536];
  while (length > 0) {
    size_t want = length < static_cast<int64_t>(sizeof buf) ? static_cast<size_t>(length) : sizeof buf;
    ssize_t n = ::pread(fd, buf, want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    struct iovec iov{buf, static_cast<size_t>(n)};
    // Only the last piece is sent without `more`.
    if (!sendBuffers(sock, &iov, 1, length > n)) return false;
    offset += n;
    length -= n;
  }
  return true;
}

}  // namespace tw
