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
  // Plain accept takes no flags, so close-on-exec is set in a second call.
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

// `more` has no counterpart here and is dropped. The flags are 0 because SIGPIPE is held off by
// the socket option, where defined, and by ignoreBrokenPipes.
bool sendBuffers(int sock, struct iovec* iov, int count, bool /*more*/) {
  return sendAll(sock, iov, count, 0);
}

bool sendFileRange(int sock, int fd, int64_t offset, int64_t length) { return copyFileRange(sock, fd, offset, length); }

}  // namespace tw
