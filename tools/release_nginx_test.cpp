// The update base that `release` writes is served by nginx as it is: no rewriting, no index
// file, no configuration beyond a root folder.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "manifest/manifest.h"
#include "tools/test_util.h"

namespace tw {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::writeFile;

// Binds a loopback socket with port 0, so the kernel picks an unused port, and reads the choice
// back with getsockname. The socket is closed before returning, which frees the port for nginx but
// also lets another process take it first; the retry loop in Nginx covers that. Returns 0 when
// bind or getsockname fails.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// GET over HTTP/1.0; the status line and the body.
std::pair<std::string, std::string> get(int port, const std::string& target) {
  // HTTP/1.0 without keep-alive makes the server close after the answer, and loopbackExchange
  // reads until that close.
  std::string answer = testing::loopbackExchange(port, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  size_t eol = answer.find("\r\n");
  size_t body = answer.find("\r\n\r\n");
  // An answer with no complete header block, including the empty one of a failed connection,
  // becomes two empty strings, so the status comparison in the test fails.
  if (eol == std::string::npos || body == std::string::npos) return {"", ""};
  return {answer.substr(0, eol), answer.substr(body + 4)};
}

// Tells only whether something accepts a connection on the port; nothing is sent.
bool answers(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// nginx serving `root` on a loopback port, in the foreground, as one process.
class Nginx {
 public:
  Nginx(const std::string& prefix, const std::string& root) {
    // Each attempt takes a new port and rewrites the configuration for it. port_ stays 0 until a
    // connection succeeds, so 0 after the loop means that no attempt worked.
    for (int attempt = 0; attempt < 5 && port_ == 0; ++attempt) {
      int port = freePort();
      // With the daemon and the master process off, the forked child is itself the server, so pid_
      // is the process to signal and reap. The pid, log and temporary paths lie under `prefix`,
      // away from system folders.
      writeFile(prefix + "/nginx.conf",
          "daemon off;\nmaster_process off;\npid " + prefix + "/nginx.pid;\nerror_log " + prefix +
              "/error.log;\nevents {}\nhttp {\n  access_log off;\n  client_body_temp_path " + prefix +
              "/body;\n  proxy_temp_path " + prefix + "/proxy;\n  fastcgi_temp_path " + prefix +
              "/fastcgi;\n  uwsgi_temp_path " + prefix + "/uwsgi;\n  scgi_temp_path " + prefix +
              "/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + root +
              ";\n  }\n}\n");
      pid_ = ::fork();
      if (pid_ == 0) {
        int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", (prefix + "/nginx.conf").c_str(), "-e",
                 (prefix + "/error.log").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Polls up to 200 times with 25 ms between tries, about 5 seconds per attempt.
      for (int i = 0; i < 200; ++i) {
        if (answers(port)) {
          port_ = port;
          break;
        }
        int ws = 0;
        // WNOHANG notices a child that has already exited, for example because its port was taken.
        // It is reaped here, so pid_ goes back to -1 to keep the destructor from signalling a
        // stale id.
        if (::waitpid(pid_, &ws, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST(ReleaseNginx, ServesTheTreeAsItIs) {
  // runChild leaves status at -1 when the program cannot be started, so a missing nginx skips the
  // test.
  if (testing::runChild({"nginx", "-v"}).status != 0) GTEST_SKIP() << "nginx is not installed";
  TempDir t;
  const std::string g = t / "game";
  writeFile(g + "/index.html", "<!doctype html>");
  writeFile(g + "/.well-known/assetlinks.json", "[]");
  // The name is UTF-8 with spaces and a '#', which in a raw URL would start a fragment; its
  // encoded form is in the cases below.
  writeFile(g + "/dir with space/\xc3\xa9t\xc3\xa9 #1.js", "summer");
  writeFile(g + "/100%.png", "percent");
  writeFile(t / "build", "launcher");
  auto key = testing::runChild({TAMBLE_PUBLISH_EXE, "keygen", t / "key.pem"});
  ASSERT_EQ(key.status, 0) << key.err;
  auto r = testing::runChild({TAMBLE_PUBLISH_EXE, "release", g, t / "key.pem", t / "site", "--version", "3",
                              "--launcher-version", "2", "--launcher-build", "darwin-amd64=" + (t / "build")});
  ASSERT_EQ(r.status, 0) << r.err;

  Nginx nginx(t / "nginx", t / "site");
  ASSERT_NE(nginx.port(), 0) << slurp(t / "nginx/error.log");

  auto manifest = get(nginx.port(), "/updates/manifest.json");
  EXPECT_EQ(manifest.first, "HTTP/1.1 200 OK");
  // Compared with the file on disk, so any change made in serving would show.
  EXPECT_EQ(manifest.second, slurp(t / "site/updates/manifest.json"));
  auto sig = get(nginx.port(), "/updates/manifest.json.sig");
  EXPECT_EQ(sig.first, "HTTP/1.1 200 OK");
  // Verifies the signature over the served bytes, using the first 44 characters of keygen's output
  // as the key.
  EXPECT_TRUE(verifyManifest(manifest.second, sig.second, key.out.substr(0, 44)).ok());

  // Every file at "/play/" and its path, percent-encoded where a URL path needs it.
  struct Case {
    std::string target, body;
  };
  const Case cases[] = {
      {"/play/index.html", "<!doctype html>"},
      {"/play/.well-known/assetlinks.json", "[]"},
      {"/play/dir%20with%20space/%C3%A9t%C3%A9%20%231.js", "summer"},
      {"/play/100%25.png", "percent"},
      {"/downloads/tamblewick-2-darwin-amd64", "launcher"},
  };
  for (const auto& c : cases) {
    auto got = get(nginx.port(), c.target);
    EXPECT_EQ(got.first, "HTTP/1.1 200 OK") << c.target;
    EXPECT_EQ(got.second, c.body) << c.target;
  }
}

}  // namespace
}  // namespace tw
