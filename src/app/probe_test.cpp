#include "app/probe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "build_config.h"
#include "testing/environment.h"
#include "testing/loopback.h"

namespace tw {
namespace {

using namespace tw::testing;

// A loopback program that answers one connection with canned bytes: it reads the request
// head, writes `reply`, then closes, or with `hold` keeps the connection open, silent, until
// the end of the scope.
class CannedServer {
 public:
  CannedServer(std::string reply, bool hold) : reply_(std::move(reply)), hold_(hold) {
    if (::pipe(stop_) != 0) ADD_FAILURE() << "pipe";
    thread_ = std::thread([this] { serveOne(); });
  }
  ~CannedServer() {
    ::close(stop_[1]);
    thread_.join();
    ::close(stop_[0]);
  }
  int port() const { return held_.port(); }

 private:
  bool waitReadable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    return ::poll(p, 2, -1) > 0 && (p[0].revents & (POLLIN | POLLHUP)) && !(p[1].revents & (POLLIN | POLLHUP));
  }
  void serveOne() {
    if (!waitReadable(held_.fd())) return;
    int c = ::accept(held_.fd(), nullptr, nullptr);
    if (c < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos && waitReadable(c)) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
    if (hold_) {
      pollfd p{stop_[0], POLLIN, 0};
      ::poll(&p, 1, -1);
    }
    ::close(c);
  }

  LoopbackListener held_;
  std::string reply_;
  bool hold_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

std::string reply(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; }

TEST(Probe, RecognisesOnlyTheIdentityText) {
  const std::string id = build::identity;
  struct Case {
    const char* name;
    std::string reply;
    bool hold;
    bool want;
  } cases[] = {
      {"identity", reply("HTTP/1.1 200 OK\r\nContent-Length: 18", id), false, true},
      {"identity, any status", reply("HTTP/1.1 404 Not Found\r\nContent-Length: 18", id), false, true},
      {"identity, chunked", reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", "12\r\n" + id + "\r\n0\r\n\r\n"),
       false, true},
      {"identity, until close", reply("HTTP/1.0 200 OK", id), false, true},
      {"identity, body cut short", reply("HTTP/1.1 200 OK\r\nContent-Length: 40", id), false, true},
      {"identity and more", reply("HTTP/1.1 200 OK\r\nContent-Length: 19", id + "x"), false, false},
      {"identity and much more", reply("HTTP/1.1 200 OK\r\nContent-Length: 1000", id + std::string(982, 'x')),
       false, false},
      {"shorter", reply("HTTP/1.1 200 OK\r\nContent-Length: 17", id.substr(0, 17)), false, false},
      {"other text", reply("HTTP/1.1 200 OK\r\nContent-Length: 18", "something-else-18b"), false, false},
      {"empty", reply("HTTP/1.1 200 OK\r\nContent-Length: 0", ""), false, false},
      {"not http", id + "\r\n\r\n", false, false},
      {"closes at once", "", false, false},
      {"headers, then silence", "HTTP/1.1 200 OK\r\nContent-Length: 18\r\n\r\n", true, false},
      {"never answers", "", true, false},
  };
  for (const auto& c : cases) {
    CannedServer server(c.reply, c.hold);
    EXPECT_EQ(ours(server.port()), c.want) << c.name;
  }
}

TEST(Probe, NothingListeningOrImpossiblePort) {
  int port;
  {
    LoopbackListener p;
    port = p.port();
  }  // closed again: nobody listens there now
  EXPECT_FALSE(ours(port));
  EXPECT_FALSE(ours(70000));
  EXPECT_FALSE(ours(-1));
}

TEST(Probe, NeverUsesAProxy) {
  // A proxy that would answer the identity for any request.
  CannedServer proxy(reply("HTTP/1.1 200 OK\r\nContent-Length: 18", build::identity), false);
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv a("http_proxy", proxyUrl), b("HTTP_PROXY", proxyUrl), c("ALL_PROXY", proxyUrl), d("all_proxy", proxyUrl),
      e("NO_PROXY", nullptr), f("no_proxy", nullptr);
  CannedServer other(reply("HTTP/1.1 200 OK\r\nContent-Length: 5", "hello"), false);
  EXPECT_FALSE(ours(other.port()));
  CannedServer copy(reply("HTTP/1.1 200 OK\r\nContent-Length: 18", build::identity), false);
  EXPECT_TRUE(ours(copy.port()));
}

}  // namespace
}  // namespace tw
