/*
 * Linux socket calls, with file bodies sent by sendfile inside the kernel. Where that is refused,
 * the buffered copyFileRange takes over from the point reached.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>

#include "http/socket_io.h"

namespace tw {

// sendfile takes no MSG_NOSIGNAL flag, so its writes rely on this.
void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

int acceptConnection(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }

void prepareSocket(int sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendBuffers(int sock, struct iovec* iov, int count, bool more) {
  return sendAll(sock, iov, count, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
}

bool sendFileRange(int sock, int fd, int64_t offset, int64_t length) {
  off_t off = static_cast<off_t>(offset);
  while (length > 0) {
    size_t chunk = length > (int64_t{1} << 30) ? size_t{1} << 30 : static_cast<size_t>(length);
    // sendfile advances `off` by what it sent, so a retry or the fallback neither repeats nor
    // skips bytes.
    ssize_t n = ::sendfile(sock, fd, &off, chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without sendfile support: copy through a buffer.
      return copyFileRange(sock, fd, static_cast<int64_t>(off), length);
    }
    // Zero means the file ended before `length` bytes.
    if (n <= 0) return false;
    length -= n;
  }
  return true;
}

}  // namespace tw
