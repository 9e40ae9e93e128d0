/*
 * Opens the TCP socket the launcher listens on, reachable only from the same machine, and reads
 * back the port it got. Each failing step returns an Error naming the step and the system's text
 * instead of a descriptor.
 */
#include "app/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tw {

Result<UniqueFd> listenLoopback(int64_t port) {
  const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(port) + ": ";
  // Checked before the cast to uint16_t below, which would wrap 65536 to 0 and so bind a port
  // chosen by the system.
  if (port < 0 || port > 65535) return Error{prefix + "invalid port"};
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return Error{prefix + "socket: " + std::strerror(errno)};
  auto failed = [&](const char* step) {
    // Saved first, since building the message may allocate and change errno.
    const int e = errno;
    return Error{prefix + step + ": " + std::strerror(e)};
  };
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return failed("fcntl");
  // Lets a new launcher bind while connections of an earlier one linger in TIME_WAIT; a port
  // that another program listens on stays refused.
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return failed("setsockopt");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return failed("bind");
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed("listen");
  return fd;
}

// After a bind to port 0 this is how the chosen number is learned; ntohs undoes the network byte
// order.
Result<int> boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error{std::string("getsockname: ") + std::strerror(errno)};
  return static_cast<int>(ntohs(addr.sin_port));
}

}  // namespace tw
