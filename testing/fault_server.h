// A small HTTP/1.1 server on a loopback port of the system's choosing, for what a real static
// server cannot do: any status line and reason phrase, a body longer or shorter than announced,
// chunked or cut short, paced slowly or stalled, redirects, answers held open until the test
// releases them, and requests in proxy form (it records what a client sends to its proxy).
//
// Each connection runs on a thread of its own and may carry several requests (keep-alive).
// Every request is recorded before it is answered. The handler runs on connection threads,
// possibly several at once. The destructor releases held answers, closes every connection and
// joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tw::testing {

struct FaultRequest {
  std::string method;
  std::string target;  // as sent: "/a%20b", or "http://host/a" through a proxy
  std::map<std::string, std::string> headers;  // names in lower case
  int connection = 0;  // 1 for the first connection accepted, and so on
};

struct FaultReply {
  // The status line after "HTTP/1.1 ", sent as it is: "404 Not Found", "204", "299 Odd".
  std::string status = "200 OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  enum class Framing {
    length,   // Content-Length: the body's size (or `announced` when not negative)
    chunked,  // Transfer-Encoding: chunked, in chunks of `chunk` bytes
    close,    // no length: the body ends when the connection closes
  };
  Framing framing = Framing::length;
  long long announced = -1;  // a Content-Length other than the body's size
  size_t chunk = 4096;
  // Send only this many bytes of the body, then close the connection (-1: all of it).
  long long cutAfter = -1;
  // Wait for release() before sending anything.
  bool hold = false;
  // Send this many bytes of the body, then wait for release() before the rest (-1: no stall).
  long long stallAfter = -1;
  // Send the body in pieces of `paceBytes` bytes, one every `paceEvery`.
  size_t paceBytes = 0;
  std::chrono::milliseconds paceEvery{0};
  // Close the connection after this answer.
  bool closeAfter = false;
};

class FaultServer {
 public:
  using Handler = std::function<FaultReply(const FaultRequest&)>;

  explicit FaultServer(Handler h);
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string base() const;

  std::vector<FaultRequest> requests() const;
  std::vector<std::string> targets() const;
  size_t connections() const;
  // Waits until at least n requests arrived; false when `limit` passed first.
  bool waitForRequests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Lets every held or stalled answer, now and later, go on.
  void release();

  // Common answers.
  static FaultReply ok(std::string body);
  static FaultReply status(std::string statusLine, std::string body = "");
  static FaultReply redirect(std::string location, std::string statusLine = "302 Found");
  // A 200 answer whose body goes out `bytes` at a time, one piece every `every`.
  static FaultReply paced(std::string body, size_t bytes, std::chrono::milliseconds every);

 private:
  void acceptLoop();
  void serveConnection(int fd, int number);
  bool waitReleased() const;  // false when the server is stopping

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;

  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable cv_;
  std::vector<FaultRequest> requests_;
  std::vector<int> connFds_;
  std::vector<std::thread> connThreads_;
  int accepted_ = 0;
  bool released_ = false;
  bool stopping_ = false;

  std::thread acceptThread_;
};

// Decodes %XX escapes (a malformed escape stays as it is).
std::string percentDecode(const std::string& s);

}  // namespace tw::testing
