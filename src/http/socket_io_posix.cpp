// Systems without Linux's sendfile and MSG_MORE (macOS): plain writes and a pread loop.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <csignal>

#include "http/socket_io.h"

namespace tw {

void ignoreBrokenPipes() { std::signal(SIGPIPE, SIG_IGN); }

int acceptConnection(int listenFd) {
  int sock = ::accept(listenFd, nullptr, nullptr);
  if (sock >= 0) ::fcntl(sock, F_SETFD, FD_CLOEXEC);
  return sock;
}

void prepareSocket(int sock) {
  int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
  ::setsockopt(sock, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
}

bool sendBuffers(int sock, struct iovec* iov, int count, bool /*more*/) {
  while (count > 0) {
    struct msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(sock, &msg, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    size_t left = static_cast<size_t>(n);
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

bool sendFileRange(int sock, int fd, int64_t offset, int64_t length) { return copyFileRange(sock, fd, offset, length); }

}  // namespace tw
