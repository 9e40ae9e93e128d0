#include "http/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <system_error>

#include "base/unique_fd.h"
#include "http/socket_io.h"

namespace tw {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

namespace {

// A request body that is read and dropped.
struct DiscardBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    explicit reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// Blocking reads from a connected socket, as Beast's parser wants them.
class SocketReader {
 public:
  explicit SocketReader(int sock) : sock_(sock) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers); ++it) {
      net::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(sock_, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = net::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        ec = beast::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int sock_;
};

// "Thu, 17 Dec 2026 21:38:08 GMT", formatted at most once a second per thread.
const std::string& httpDate() {
  thread_local std::time_t last = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday % 7], tm.tm_mday,
                  months[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    text = buf;
    last = now;
  }
  return text;
}

// Gathers buffers for one sendmsg; flushed before each file stretch and at the end.
class Gather {
 public:
  explicit Gather(int sock) : sock_(sock) {}
  bool add(const char* p, size_t n) {
    if (n == 0) return true;
    if (count_ == kMax && !flush(true)) return false;
    iov_[count_++] = {const_cast<char*>(p), n};
    return true;
  }
  bool flush(bool more) {
    if (count_ == 0) return true;
    bool ok = sendBuffers(sock_, iov_, count_, more);
    count_ = 0;
    return ok;
  }

 private:
  static constexpr int kMax = 64;
  int sock_;
  struct iovec iov_[kMax];
  int count_ = 0;
};

bool writeAnswer(int sock, const Answer& a, bool keepAlive, bool http10) {
  thread_local std::string head;
  head.clear();
  head += "HTTP/1.1 ";
  head += std::to_string(a.status);
  head += ' ';
  beast::string_view reason = http::obsolete_reason(static_cast<http::status>(a.status));
  head.append(reason.data(), reason.size());
  head += "\r\n";
  for (const auto& f : a.headers) {
    beast::string_view name = f.name_string();
    beast::string_view value = f.value();
    head.append(name.data(), name.size());
    head += ": ";
    head.append(value.data(), value.size());
    head += "\r\n";
  }
  head += "Date: ";
  head += httpDate();
  head += "\r\n";
  if (!keepAlive) {
    head += "Connection: close\r\n";
  } else if (http10) {
    head += "Connection: keep-alive\r\n";
  }
  head += "\r\n";

  Gather out(sock);
  out.add(head.data(), head.size());
  const Source* src = a.source.get();
  for (const Piece& p : a.body) {
    if (!p.fromSource) {
      if (!out.add(p.text.data(), p.text.size())) return false;
    } else if (src == nullptr) {
      return false;
    } else if (const std::string* bytes = src->bytes()) {
      if (p.offset < 0 || p.length < 0 || p.offset + p.length > static_cast<int64_t>(bytes->size())) return false;
      if (!out.add(bytes->data() + p.offset, static_cast<size_t>(p.length))) return false;
    } else if (p.length > 0) {
      if (!out.flush(true)) return false;
      if (!sendFileRange(sock, src->fd(), p.offset, p.length)) return false;
    }
  }
  return out.flush(false);
}

Answer plainError(unsigned status, std::string_view message) {
  Answer a;
  setError(a, status, message);
  a.closeAfter = true;
  return a;
}

// After an error answer: stop sending, and read what the client still sends for a moment so
// that closing does not reset the connection before the answer arrives.
void lingeringClose(int sock) {
  ::shutdown(sock, SHUT_WR);
  struct timeval tv{0, 500000};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  size_t total = 0;
  while (total < 256 * 1024) {
    ssize_t n = ::recv(sock, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
}

// Answers a request that could not be read, unless the client simply went away.
void refuse(int sock, const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return;  // a socket error
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return;
  if (ec == http::error::header_limit) {
    writeAnswer(sock, plainError(431, "431 request header fields too large"), false, false);
  } else if (ec == http::error::body_limit) {
    writeAnswer(sock, plainError(413, "413 request body too large"), false, false);
  } else {
    writeAnswer(sock, plainError(400, "400 bad request"), false, false);
  }
  lingeringClose(sock);
}

void runConnection(UniqueFd owned, const Handler& h, ServerLimits limits) {
  const int sock = owned.get();
  prepareSocket(sock);
  // Every wait for a request's bytes ends after the idle time: recv fails and the connection
  // closes, so idle connections do not hold descriptors and threads for ever.
  const auto ms = limits.idle.count();
  struct timeval idle{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  SocketReader stream(sock);
  beast::flat_buffer buf;
  buf.reserve(4096);  // a browser's request with its cookies in one read
  for (;;) {
    http::request_parser<DiscardBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(maxHeaderBytes));
    parser.body_limit(maxBodyBytes);
    beast::error_code ec;
    http::read_header(stream, buf, parser, ec);
    if (ec) {
      refuse(sock, ec);
      break;
    }
    const Request& req = parser.get().base();
    if (req.count(http::field::transfer_encoding) != 0 && !parser.chunked()) {
      // A body whose end cannot be found: answering would leave the connection out of step.
      refuse(sock, http::error::bad_transfer_encoding);
      break;
    }
    if (!parser.is_done()) {
      auto expect = req.find(http::field::expect);
      if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        struct iovec iov{const_cast<char*>(kContinue), sizeof kContinue - 1};
        if (!sendBuffers(sock, &iov, 1, false)) break;
      }
      http::read(stream, buf, parser, ec);
      if (ec) {
        refuse(sock, ec);
        break;
      }
    }
    bool keepAlive = parser.keep_alive();
    bool ok;
    {
      Answer a = h(req);
      keepAlive = keepAlive && !a.closeAfter;
      ok = writeAnswer(sock, a, keepAlive, req.version() < 11);
    }  // the answer's source is released here, whether or not the write went through
    if (!ok || !keepAlive) break;
  }
}

// The answer to a connection that cannot be served for want of a resource: the client may
// try again in a second. What the client already sent is read without waiting, so that the
// close does not reset the connection before the answer arrives. The socket is closed by the
// caller. Runs on the accept loop: it never waits for the client.
void refuseBusy(int sock) {
  char buf[4096];
  while (::recv(sock, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
  Answer a = plainError(503, "503 service unavailable");
  a.headers.set(http::field::retry_after, "1");
  writeAnswer(sock, a, false, false);
  ::shutdown(sock, SHUT_WR);
}

void startConnection(UniqueFd sock, const Handler& h, ServerLimits limits) {
  const int fd = sock.release();  // the thread owns it once it runs; until then, this function
  try {
    std::thread([fd, h, limits] { runConnection(UniqueFd(fd), h, limits); }).detach();
  } catch (const std::system_error&) {
    refuseBusy(fd);  // no thread to spare
    ::close(fd);
  }
}

// One descriptor kept in reserve: when accepting fails for want of descriptors, it is given
// up for a moment so that the waiting client can be accepted and told 503, rather than left
// unanswered.
class Reserve {
 public:
  Reserve() { take(); }
  void take() {
    if (!fd_) fd_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  }
  void release() { fd_.reset(); }

 private:
  UniqueFd fd_;
};

// Accepts until `wakeFd` becomes readable (when it is not -1) or accepting fails for good.
Result<void> acceptLoop(int listenFd, const Handler& h, int wakeFd, ServerLimits limits, Reserve reserve) {
  ignoreBrokenPipes();
  auto backoff = std::chrono::milliseconds(0);
  for (;;) {
    if (wakeFd >= 0) {
      struct pollfd fds[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error{std::string("accept: ") + std::strerror(errno)};
      if (fds[1].revents != 0) return {};
      if ((fds[0].revents & POLLIN) == 0) {
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return Error{"accept: listening socket failed"};
        continue;
      }
    }
    UniqueFd sock(acceptConnection(listenFd));
    if (!sock) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EAGAIN || err == EWOULDBLOCK || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for a moment: answer the waiting client with the
        // reserve, then wait a little and try again, as connections end.
        reserve.release();
        if (UniqueFd busy{acceptConnection(listenFd)}) refuseBusy(busy.get());
        reserve.take();
        backoff = backoff == std::chrono::milliseconds(0) ? std::chrono::milliseconds(5) : backoff * 2;
        if (backoff > std::chrono::milliseconds(100)) backoff = std::chrono::milliseconds(100);
        std::this_thread::sleep_for(backoff);
        continue;
      }
      return Error{std::string("accept: ") + std::strerror(err)};
    }
    backoff = std::chrono::milliseconds(0);
    reserve.take();
    startConnection(std::move(sock), h, limits);
  }
}

}  // namespace

Result<void> serve(int listenFd, Handler h, ServerLimits limits) {
  return acceptLoop(listenFd, h, -1, limits, Reserve());
}

Result<std::unique_ptr<httpServer>> httpServer::start(int listenFd, Handler h, Ended ended,
                                                      ServerLimits limits) {
  std::unique_ptr<httpServer> s(new httpServer());
  int wake[2];
  if (::pipe(wake) != 0) return Error{std::string("server: ") + std::strerror(errno)};
  s->wakeRead_.reset(wake[0]);
  s->wakeWrite_.reset(wake[1]);
  for (int fd : wake) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  try {
    // The reserve is taken here, so that the server's descriptors are all open once it starts.
    s->loop_ = std::thread([listenFd, h = std::move(h), wake = wake[0], ended = std::move(ended), limits,
                            reserve = Reserve()]() mutable {
      Result<void> r = acceptLoop(listenFd, h, wake, limits, std::move(reserve));
      if (ended) ended(r);
    });
  } catch (const std::system_error& e) {
    return Error{std::string("server: ") + e.what()};
  }
  return s;
}

void httpServer::stop() {
  if (loop_.joinable()) {
    char c = 0;
    ssize_t n;
    do n = ::write(wakeWrite_.get(), &c, 1);
    while (n < 0 && errno == EINTR);
    loop_.join();
  }
  wakeRead_.reset();
  wakeWrite_.reset();
}

httpServer::~httpServer() { stop(); }

}  // namespace tw
