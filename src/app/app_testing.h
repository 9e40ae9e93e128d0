// Test support for the launcher: a small baseline game, plain HTTP requests, held ports.
#pragma once

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "base/sha256.h"
#include "platform/testing.h"
#include "testing/curl_init.h"

namespace tw::testing {

inline const std::string indexPage = "<!doctype html><html><body><p>jeu</p></body></html>\n";

// folder/game/index.html and folder/baseline.json describing it (version `version`).
inline void writeBaseline(const std::string& folder, int version = 1) {
  writeFile(folder + "/game/index.html", indexPage);
  writeFile(folder + "/baseline.json",
            "{\"schema\":1,\"version\":" + std::to_string(version) + ",\"name\":\"Essai\",\"files\":[{\"p\":\"index.html\",\"h\":\"" +
                sha256Hex(indexPage) + "\",\"s\":" + std::to_string(indexPage.size()) + "}]}");
}

struct HttpReply {
  bool ok = false;
  long status = 0;
  std::string body;
};

// A GET through no proxy.
inline HttpReply httpGet(const std::string& url) {
  HttpReply r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(d, s * n);
    return s * n;
  });
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  r.ok = curl_easy_perform(c) == CURLE_OK;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_easy_cleanup(c);
  return r;
}

// A loopback socket listening on a port of the system's choosing that never accepts: a
// program that holds the port and never answers. Closed at the end of the scope.
class HeldPort {
 public:
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      ADD_FAILURE() << "cannot hold a port";
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  int port() const { return port_; }
  int fd() const { return fd_; }
  // Whether anybody connected so far (the connection waits in the backlog).
  bool connected() const {
    fd_set r;
    FD_ZERO(&r);
    FD_SET(fd_, &r);
    timeval tv{0, 0};
    return ::select(fd_ + 1, &r, nullptr, nullptr, &tv) > 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Stand-ins for the dialog programs of both platforms (`zenity` on Linux, `osascript` on
// macOS) in `bin`, recording the dialog they were asked to show into `records`.
struct DialogStandIns {
  std::string records;
  DialogStandIns(const std::string& bin, const std::string& recordsDir) : records(recordsDir) {
    writeRecorder(bin + "/zenity", records + "/dialog-zenity");
    writeRecorder(bin + "/osascript", records + "/dialog-osascript");
  }
  // The message shown, or empty when no dialog was shown.
  std::string text() const {
    auto args = recordedArgs(records + "/dialog-zenity");
    if (args.size() == 4 && args[3].rfind("--text=", 0) == 0) return args[3].substr(7);
    args = recordedArgs(records + "/dialog-osascript");
    const std::string head = "display dialog \"", tail = "\" with title";
    if (args.size() != 2 || args[1].rfind(head, 0) != 0) return "";
    std::string text;
    for (size_t i = head.size(); i < args[1].size() && args[1].compare(i, tail.size(), tail) != 0; ++i) {
      if (args[1][i] == '\\') ++i;
      text += args[1][i];
    }
    return text;
  }
};

// Stand-ins for the default-browser commands of both platforms (`xdg-open`, `open`) in `bin`,
// recording their arguments into `record` and then running `then`.
inline void writeDefaultBrowserStandIns(const std::string& bin, const std::string& record, const std::string& then = "") {
  writeRecorder(bin + "/xdg-open", record, then);
  writeRecorder(bin + "/open", record, then);
}

// The port in "http://127.0.0.1:PORT/index.html\n"; -1 when the line is not of that form.
inline int urlPort(const std::string& line) {
  const std::string head = "http://127.0.0.1:", tail = "/index.html\n";
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return -1;
  std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

}  // namespace tw::testing
