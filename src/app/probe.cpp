#include "app/probe.h"

#include <curl/curl.h>

#include <cstring>
#include <string>

#include "build_config.h"

namespace tw {

namespace {

constexpr long probeTimeoutMs = 1500;
constexpr size_t probeReadLimit = 64;

struct Exchange {
  std::string body;
  long lastStatus = 0;
  bool answered = false;  // a final status line and its headers arrived
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    ex->lastStatus = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line == "\r\n" || line == "\n") {
    if (ex->lastStatus >= 200) ex->answered = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  const size_t take = std::min(n, probeReadLimit - ex->body.size());
  ex->body.append(data, take);
  // Enough read: stop the transfer (curl reports a write error, which is expected here).
  return ex->body.size() >= probeReadLimit ? 0 : n;
}

}  // namespace

bool ours(int64_t port) {
  if (port < 0 || port > 65535) return false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/__tamblewick";
  Exchange ex;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, probeTimeoutMs);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &ex);
  curl_easy_perform(curl);  // the outcome is judged by what arrived, below
  curl_easy_cleanup(curl);
  constexpr size_t identityLength = sizeof(build::identity) - 1;
  return ex.answered && ex.body.size() == identityLength &&
         std::memcmp(ex.body.data(), build::identity, identityLength) == 0;
}

}  // namespace tw
