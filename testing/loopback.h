// Loopback sockets for tests and benchmarks: a listening socket on 127.0.0.1, and a raw
// HTTP/1.1 client that keeps its connection.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/unique_fd.h"

namespace tw::testing {

// A socket bound to 127.0.0.1 and listening: on `port`, or on one of the system's choosing
// when it is 0. Closed on exec. Throws when it cannot bind. Nothing accepts on it unless its
// owner does: on its own it is a program that holds the port and never answers.
class LoopbackListener {
 public:
  explicit LoopbackListener(int port = 0, int backlog = 128);
  int fd() const { return fd_.get(); }
  int port() const { return port_; }
  // Whether a connection waits in the backlog.
  bool connected() const;

 private:
  UniqueFd fd_;
  int port_ = 0;
};

struct Reply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  bool ok = false;  // a whole answer was read

  bool has(const std::string& name) const;
  std::string header(const std::string& name) const;  // case-insensitive; empty when absent
};

class Client {
 public:
  explicit Client(int port);
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  bool send(const std::string& raw);
  // Reads one answer; `head`: the request was HEAD (no body follows). Without a
  // Content-Length, the body runs to the server's close.
  Reply read(bool head = false);
  Reply request(const std::string& raw, bool head = false) { return send(raw) ? read(head) : Reply{}; }
  // "METHOD target HTTP/1.1" with Host and the given extra header lines.
  Reply get(const std::string& target, const std::string& extra = "", const std::string& method = "GET");
  // Whether the server closed the connection (reads EOF).
  bool closedByPeer();
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string buf_;
};

// One GET of `target` on a connection of its own, closed after the answer.
Reply httpGet(int port, const std::string& target);
// The same for a URL of the form "http://127.0.0.1:PORT/target"; not ok for any other form.
Reply httpGet(const std::string& url);

}  // namespace tw::testing
