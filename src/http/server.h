// The local HTTP/1.1 server: an accept loop on a listening socket that start-up has bound,
// one detached thread per connection, persistent connections, no time limits of its own.
// Request parsing, keep-alive and chunked request bodies are Beast's; request bodies are read
// and dropped. Every request goes to one handler, called concurrently from the connection
// threads; its answer is written as given, with `Date` and `Connection` added.
//
// Limits: request headers (request line included) up to 64 KiB, else 431 and close; request
// bodies up to 16 MiB, else 413 and close; a malformed request gets 400 and close. A connection
// that sends nothing for `idle` (75 s, nginx's keep-alive time, longer than the browsers' own)
// is closed. When no descriptor is left to accept a connection, or no thread to serve it, the
// client gets 503 with `Retry-After: 1` and a close; the accept loop goes on by itself.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "base/error.h"
#include "base/unique_fd.h"
#include "http/answer.h"

namespace tw {

// Called from any connection thread, several at once; must not throw.
using Handler = std::function<Answer(const Request&)>;

inline constexpr size_t maxHeaderBytes = 64 * 1024;
inline constexpr uint64_t maxBodyBytes = 16 * 1024 * 1024;

struct ServerLimits {
  // How long a connection may wait for (the rest of) a request; tests shorten it.
  std::chrono::milliseconds idle = std::chrono::seconds(75);
};

// Runs the accept loop on the calling thread over `listenFd`, a socket that is bound and
// listening. Returns only when accepting fails for good. Each connection thread keeps its own
// copy of `h`. Ignores SIGPIPE process-wide.
Result<void> serve(int listenFd, Handler h, ServerLimits limits = {});

// The accept loop on a thread of its own. The listening socket stays the caller's.
class httpServer {
 public:
  // Told, on the accept loop's thread, how the loop ended: an error when accepting failed for
  // good, none after stop().
  using Ended = std::function<void(const Result<void>&)>;
  // Starts serving at once; a failure to create the thread is returned.
  static Result<std::unique_ptr<httpServer>> start(int listenFd, Handler h, Ended ended = {},
                                                    ServerLimits limits = {});
  // Ends the accept loop and waits for it. Connections already accepted go on until their
  // clients close them; their threads hold their own copy of the handler.
  void stop();
  ~httpServer();

  httpServer(const httpServer&) = delete;
  httpServer& operator=(const httpServer&) = delete;

 private:
  httpServer() = default;
  UniqueFd wakeRead_, wakeWrite_;  // a byte written here ends the accept loop
  std::thread loop_;
};

}  // namespace tw
