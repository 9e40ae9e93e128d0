/*
 * Opens listening sockets and speaks the client side of HTTP/1.1 over blocking sockets on
 * 127.0.0.1. A Client connects in its constructor, sends request text as given and parses answers
 * out of buf_, which carries bytes received beyond one answer over to the next read. Answers must
 * therefore be read in the order of their requests. Failed sends and cut-off answers come back as
 * false or as a Reply without ok, while a listener that cannot be set up throws.
 */
#include "testing/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace tw::testing {

namespace {

sockaddr_in loopbackAddress(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  return addr;
}

// Changes ASCII letters only, whatever the locale, which is enough for header names.
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

LoopbackListener::LoopbackListener(int port, int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr = loopbackAddress(port);
  if (fd_ && port != 0) {
    // A fixed port may be taken again while connections of an earlier run linger.
    int one = 1;
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  if (!fd_ || ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd_.get(), backlog) != 0) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  // After binding port 0, addr still says 0; getsockname fills in the port the system picked.
  socklen_t len = sizeof addr;
  ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

bool LoopbackListener::connected() const {
  fd_set r;
  FD_ZERO(&r);
  FD_SET(fd_.get(), &r);
  // A zero timeout makes select return at once. A listening socket counts as readable when a
  // connection waits, and that connection stays queued for accept.
  timeval tv{0, 0};
  return ::select(fd_.get() + 1, &r, nullptr, nullptr, &tv) > 0;
}

bool Reply::has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return true;
  }
  return false;
}

std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

Client::Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // A server that never answers fails the test after a minute instead of holding it.
  timeval limit{60, 0};
  ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in addr = loopbackAddress(port);
  // A refused connection does not throw; it closes the descriptor, and connected() then says
  // false.
  if (fd_ && ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

bool Client::send(const std::string& raw) {
  size_t off = 0;
  while (off < raw.size()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd_.get(), raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

Reply Client::read(bool head) {
  Reply r;
  // Adds what one recv brings to buf_; false means close, error or timeout alike.
  auto fill = [&]() {
    char tmp[65536];
    ssize_t n = ::recv(fd_.get(), tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  // Looks at leftover bytes before receiving, so an answer that already arrived behind the
  // previous one is found without blocking.
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return r;
  }
  std::string head_ = buf_.substr(0, end);
  // Drops the head and its blank line (4 bytes), so buf_ now starts at the body.
  buf_.erase(0, end + 4);
  size_t eol = head_.find("\r\n");
  r.statusLine = head_.substr(0, eol);
  // In "HTTP/1.1 200" the code starts at offset 9 and ends at 12.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  size_t pos = eol == std::string::npos ? head_.size() : eol + 2;
  while (pos < head_.size()) {
    size_t next = head_.find("\r\n", pos);
    if (next == std::string::npos) next = head_.size();
    std::string line = head_.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  // These answers have no body even when they carry a Content-Length, as one to HEAD may; waiting
  // for those bytes would block until the timeout.
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
    r.ok = true;
    return r;
  }
  if (r.has("Content-Length")) {
    size_t want = std::stoull(r.header("Content-Length"));
    while (buf_.size() < want) {
      if (!fill()) return r;
    }
    r.body = buf_.substr(0, want);
    // Bytes past the body belong to the next answer and stay.
    buf_.erase(0, want);
    r.ok = true;
    return r;
  }
  while (fill()) {
  }
  r.body = std::move(buf_);
  // A moved-from string has no specified content, so it is emptied explicitly.
  buf_.clear();
  r.ok = true;
  return r;
}

// Each line in `extra` must bring its own "\r\n"; the last one added here ends the head.
Reply Client::get(const std::string& target, const std::string& extra, const std::string& method) {
  return request(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n", method == "HEAD");
}

bool Client::closedByPeer() {
  // Unread bytes mean data is still to be consumed, so the answer is false without touching the
  // socket. Otherwise recv waits for a close, a byte or the timeout, and a byte it gets is lost to
  // later reads.
  if (!buf_.empty()) return false;
  char c;
  ssize_t n = ::recv(fd_.get(), &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

Reply httpGet(int port, const std::string& target) {
  Client c(port);
  return c.get(target, "Connection: close\r\n");
}

Reply httpGet(const std::string& url) {
  const std::string prefix = "http://127.0.0.1:";
  if (url.compare(0, prefix.size(), prefix) != 0) return {};
  size_t slash = url.find('/', prefix.size());
  std::string digits = url.substr(prefix.size(), slash == std::string::npos ? std::string::npos : slash - prefix.size());
  // Five digits at most keep stoi within range.
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return {};
  return httpGet(std::stoi(digits), slash == std::string::npos ? "/" : url.substr(slash));
}

}  // namespace tw::testing
