/*
 * Serves scripted HTTP answers on loopback: one thread accepts, and each connection's thread reads
 * a request head, records it, asks the handler for a reply and sends that with the faults the
 * reply describes. The threads share the request log, the open descriptors and the two flags
 * released_ and stopping_, guarded by mu_. One condition variable carries the news of new
 * requests, release and shutdown, so no wait outlasts the destructor. The handler must be ready
 * before construction, since clients may connect at once.
 */
#include "testing/fault_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace tw::testing {

namespace {

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that has gone
// away into a false result, where SIGPIPE would end the test process.
bool sendAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool sendAll(int fd, const std::string& s) { return sendAll(fd, s.data(), s.size()); }

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// In "a%20b" the escape at index 1 becomes one space and the index moves on to 'b'. In "a%2" two
// digits do not fit, so the '%' is copied as it is. A '+' is not turned into a space.
std::string percentDecode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() + 0 && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

FaultReply FaultServer::ok(std::string body) {
  FaultReply r;
  r.body = std::move(body);
  return r;
}

FaultReply FaultServer::status(std::string statusLine, std::string body) {
  FaultReply r;
  r.status = std::move(statusLine);
  r.body = std::move(body);
  return r;
}

FaultReply FaultServer::redirect(std::string location, std::string statusLine) {
  FaultReply r;
  r.status = std::move(statusLine);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

FaultReply FaultServer::paced(std::string body, size_t bytes, std::chrono::milliseconds every) {
  FaultReply r = ok(std::move(body));
  r.paceBytes = bytes;
  r.paceEvery = every;
  return r;
}

FaultServer::FaultServer(Handler h) : handler_(std::move(h)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // The port in `a` is still zero here, which lets the system pick a free one; getsockname then
  // reads back which it was.
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    throw std::runtime_error("fault server: cannot listen on loopback");
  }
  port_ = ntohs(a.sin_port);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

// The order matters: set the flag and wake the waiters, end the accept loop, and only then collect
// the connection threads, because the accept loop is what adds to that list.
FaultServer::~FaultServer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    cv_.notify_all();
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are joined outside the lock, since each needs mu_ to take its descriptor off the
    // list before it ends.
    threads.swap(connThreads_);
  }
  for (auto& t : threads) t.join();
  ::close(listenFd_);
}

std::string FaultServer::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<FaultRequest> FaultServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

// Works on the copy that requests() returns, so the lock is not held while the list is built.
std::vector<std::string> FaultServer::targets() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.target);
  return out;
}

size_t FaultServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<size_t>(accepted_);
}

bool FaultServer::waitForRequests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

// The flag is not reset, so a reply that holds or stalls after this call goes straight through.
void FaultServer::release() {
  std::lock_guard<std::mutex> lock(mu_);
  released_ = true;
  cv_.notify_all();
}

bool FaultServer::waitReleased() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return released_ || stopping_; });
  // Stopping wins over released: a connection woken by the destructor gives up its answer even if
  // release() was called too.
  return !stopping_;
}

void FaultServer::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The check of stopping_ and the entry in connFds_ share one lock. Either the destructor finds
    // this descriptor and shuts it down, or this loop sees the flag; otherwise a thread could
    // block in recv and never be joined.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    const int number = ++accepted_;
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd, number] { serveConnection(fd, number); });
  }
}

void FaultServer::serveConnection(int fd, int number) {
  std::string in;
  char buf[16384];
  bool open = true;
  while (open) {
    // One request head (requests carry no body here).
    size_t end;
    // Bytes beyond one head stay in `in`, so a second request that arrived in the same read is
    // found here without another recv.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      // What is not HTTP (a TLS handshake on this plain port) gets a 400 and the close, as a
      // plain web server answers it.
      if (!in.empty() && !std::isupper(static_cast<unsigned char>(in[0]))) {
        sendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        open = false;
        break;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        open = false;
        break;
      }
      in.append(buf, static_cast<size_t>(n));
    }
    if (!open) break;
    std::string head = in.substr(0, end);
    in.erase(0, end + 4);

    FaultRequest req;
    req.connection = number;
    size_t eol = head.find("\r\n");
    std::string line = head.substr(0, eol);
    size_t s1 = line.find(' '), s2 = line.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) break;
    req.method = line.substr(0, s1);
    req.target = line.substr(s1 + 1, s2 - s1 - 1);
    // `pos` stands on the line break before a header. For "GET /a HTTP/1.1" followed by "Host: x",
    // eol is 15 and the header starts at 17. A name sent twice keeps its last value.
    for (size_t pos = eol; pos != std::string::npos && pos < head.size();) {
      size_t next = head.find("\r\n", pos + 2);
      std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        size_t v = h.find_first_not_of(' ', colon + 1);
        req.headers[lower(h.substr(0, colon))] = v == std::string::npos ? "" : h.substr(v);
      }
      pos = next;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(req);
      cv_.notify_all();
    }

    // Called without mu_ held, so a handler can itself ask for requests() or call release().
    FaultReply r = handler_(req);
    if (r.hold && !waitReleased()) break;

    std::string out = "HTTP/1.1 " + r.status + "\r\n";
    for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
    const bool head_only = req.method == "HEAD";
    switch (r.framing) {
      case FaultReply::Framing::length:
        // An announced length of 100 with a 10-byte body leaves the client waiting for 90 bytes
        // that do not come.
        out += "Content-Length: " + std::to_string(r.announced >= 0 ? r.announced : static_cast<long long>(r.body.size())) + "\r\n";
        break;
      case FaultReply::Framing::chunked:
        out += "Transfer-Encoding: chunked\r\n";
        break;
      case FaultReply::Framing::close:
        out += "Connection: close\r\n";
        r.closeAfter = true;
        break;
    }
    if (r.closeAfter && r.framing != FaultReply::Framing::close) out += "Connection: close\r\n";
    out += "\r\n";
    if (!sendAll(fd, out)) break;
    // A HEAD answer carries the same headers but no body; the client would take body bytes for the
    // start of the next answer.
    if (head_only) continue;

    // The body's bytes in the pieces they go out in, as the framing wants them.
    const size_t total = r.body.size();
    const size_t sendable = r.cutAfter >= 0 ? std::min(total, static_cast<size_t>(r.cutAfter)) : total;
    size_t sent = 0;
    bool ok = true;
    auto emit = [&](size_t n) {
      const std::string piece = r.body.substr(sent, n);
      if (r.framing == FaultReply::Framing::chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        ok = sendAll(fd, std::string(size) + piece + "\r\n");
      } else {
        ok = sendAll(fd, piece);
      }
      sent += n;
    };
    bool stalled = false;
    while (ok && sent < sendable) {
      if (!stalled && r.stallAfter >= 0 && sent >= static_cast<size_t>(r.stallAfter)) {
        stalled = true;
        if (!waitReleased()) {
          ok = false;
          break;
        }
      }
      size_t n = sendable - sent;
      // A chunk size of 0 counts as 1, since a piece of no bytes would never end the loop.
      if (r.framing == FaultReply::Framing::chunked) n = std::min(n, std::max<size_t>(r.chunk, 1));
      if (r.paceBytes > 0) n = std::min(n, r.paceBytes);
      // Cuts the piece so that the stall falls on the exact byte. A chunked body of 10 with chunk
      // 3 and stallAfter 4 goes out as 3, 1, the stall, then 3 and 3.
      if (!stalled && r.stallAfter >= 0 && sent < static_cast<size_t>(r.stallAfter))
        n = std::min(n, static_cast<size_t>(r.stallAfter) - sent);
      emit(n);
      if (r.paceBytes > 0 && sent < sendable) {
        std::unique_lock<std::mutex> lock(mu_);
        // Waits on the condition variable instead of sleeping, so the destructor can break off a
        // slow body at once.
        if (cv_.wait_for(lock, r.paceEvery, [this] { return stopping_; })) ok = false;
      }
    }
    if (!ok) break;
    // A chunked body cut here also lacks its closing zero chunk, which is how the client can tell
    // that it is incomplete.
    if (sendable < total) break;  // cut short: close without the rest
    if (r.framing == FaultReply::Framing::chunked && !sendAll(fd, "0\r\n\r\n")) break;
    if (r.closeAfter) break;
  }
  {
    // Taking the descriptor off the list and closing it happen under one lock. The system may
    // reuse the number after the close, and the destructor would then shut down somebody else's
    // socket.
    std::lock_guard<std::mutex> lock(mu_);
    connFds_.erase(std::remove(connFds_.begin(), connFds_.end(), fd), connFds_.end());
    ::close(fd);
  }
}

}  // namespace tw::testing
