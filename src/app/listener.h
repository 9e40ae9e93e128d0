// The loopback listening socket that the local server takes over.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tw {

// A TCP socket bound to 127.0.0.1:port and listening (close-on-exec, so no browser inherits
// it). Port 0 lets the system choose. Errors read "listen tcp 127.0.0.1:PORT: ...".
Result<UniqueFd> listenLoopback(int64_t port);

// The port the socket is bound to.
Result<int> boundPort(int fd);

}  // namespace tw
