// The launcher's HTTP server, started once on the listener and kept to the end of the process.
#pragma once

#include <functional>
#include <memory>

#include "base/error.h"
#include "http/server.h"

namespace tw {

using ServerStart =
    std::function<Result<std::unique_ptr<httpServer>>(int listenFd, Handler h, httpServer::Ended ended)>;

// The server's own start, with its shipped limits.
Result<std::unique_ptr<httpServer>> startHttpServer(int listenFd, Handler h, httpServer::Ended ended);

// Starts the server with `h` on `listenFd` through `start`; the end of its accept loop, which
// leaves the game without a server, is written to the run log with its error. A server that
// cannot start ends the process through fatal(), in French and then the error: a window on an
// address that nobody serves would show the player nothing. Main thread, once.
// Gives the server, which stays alive to the end of the process.
httpServer& startServing(int listenFd, Handler h, const ServerStart& start = startHttpServer);

}  // namespace tw
