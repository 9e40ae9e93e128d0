#include "update/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace tw {

namespace {

constexpr int maxRedirects = 10;
constexpr auto pollSlice = std::chrono::milliseconds(1000);

std::string envFirst(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Only http and https, for every hop. CURLOPT_PROTOCOLS_STR came in curl 7.85, after the libcurl of
// the oldest system we ship to; the bit mask it deprecates says the same thing there.
void setProtocols(CURL* e) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
#pragma GCC diagnostic pop
}

// The URL parser's failure as text. curl_url_strerror is newer (7.80) than the libcurl of the
// oldest system we ship to, so the few codes a base URL can meet are named here.
std::string urlErrorText(CURLUcode rc) {
  switch (rc) {
    case CURLUE_MALFORMED_INPUT: return "malformed URL";
    case CURLUE_BAD_PORT_NUMBER: return "bad port number in URL";
    case CURLUE_UNSUPPORTED_SCHEME: return "unsupported URL scheme";
    case CURLUE_NO_HOST: return "no host in URL";
    case CURLUE_OUT_OF_MEMORY: return "out of memory";
    default: return "malformed URL (code " + std::to_string(static_cast<int>(rc)) + ")";
  }
}

// The scheme and host of a URL, or the URL parser's failure.
struct UrlParts {
  std::string scheme, host;
};
Result<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error{"out of memory"};
  UrlParts parts;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  char* scheme = nullptr;
  char* host = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) {
    parts.scheme = scheme;
    parts.host = host;
  }
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error{urlErrorText(rc)};
  for (auto& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (parts.scheme != "http" && parts.scheme != "https") return Error{"unsupported protocol scheme \"" + parts.scheme + "\""};
  return parts;
}

// What one hop of a request saw; filled by the callbacks on the transfer's thread.
struct Exchange {
  const HttpClient::BodySink* sink = nullptr;
  long status = 0;
  std::string statusText;
  bool headersDone = false;
  bool stoppedBySink = false;
  int64_t received = 0;        // header and body bytes, for the stall rule
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->received += static_cast<int64_t>(n);
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim 1xx answer may come before the final one.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    ex->statusText.assign(rest);
    long code = 0;
    for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    ex->status = code;
    ex->headersDone = false;
  } else if (line.empty() && ex->status >= 200) {
    ex->headersDone = true;
  }
  return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->received += static_cast<int64_t>(n);
  if (ex->status == 200) {
    if (!(*ex->sink)(data, n)) {
      ex->stoppedBySink = true;
      return 0;
    }
    return n;
  }
  if (isRedirect(ex->status)) return n;  // read and dropped, so the connection stays usable
  return 0;  // another status: its body is not read
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return ProxySettings{envFirst("HTTP_PROXY", "http_proxy"), envFirst("HTTPS_PROXY", "https_proxy"),
                       envFirst("NO_PROXY", "no_proxy")};
}

bool isLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (h == "localhost") return true;
  in_addr a4{};
  if (::inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, h.c_str(), &a6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&a6, &loop, sizeof a6) == 0) return true;
    // ::ffff:127.x.y.z
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(a6.s6_addr, mapped, 12) == 0 && a6.s6_addr[12] == 127;
  }
  return false;
}

std::string proxyFor(const ProxySettings& p, std::string_view scheme, std::string_view host) {
  if (isLoopbackHost(host)) return "";
  return scheme == "https" ? p.https : scheme == "http" ? p.http : "";
}

std::string escapeUrlPath(std::string_view path) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// DNS answers and TLS sessions shared by every handle, each kind under a lock of its own.
struct HttpClient::Share {
  CURLSH* sh = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Share() {
    sh = curl_share_init();
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* u) {
      static_cast<Share*>(u)->locks[d].lock();
    });
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* u) {
      static_cast<Share*>(u)->locks[d].unlock();
    });
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() { curl_share_cleanup(sh); }
};

// One transfer at a time: an easy handle driven by a multi handle of its own, whose
// connection cache keeps the connections for the next request that takes this handle.
struct HttpClient::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

HttpClient::HttpClient(Options o)
    : opts_(std::move(o)),
      proxy_(opts_.proxy ? *opts_.proxy : ProxySettings::fromEnvironment()),
      share_(std::make_unique<Share>()) {}

HttpClient::~HttpClient() {
  for (Handle* h : pool_) delete h;
}

size_t HttpClient::handlesMade() const {
  std::lock_guard<std::mutex> lock(poolMu_);
  return made_;
}

HttpClient::Handle* HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (!pool_.empty()) {
      Handle* h = pool_.back();
      pool_.pop_back();
      return h;
    }
    ++made_;
  }
  auto* h = new Handle;
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  return h;
}

void HttpClient::release(Handle* h) {
  std::lock_guard<std::mutex> lock(poolMu_);
  pool_.push_back(h);
}

Result<HttpResponse> HttpClient::get(const CancelSignal& ctx, const std::string& firstUrl, const HttpLimits& limits,
                                     const BodySink& sink) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  const auto deadline = limits.whole.count() > 0 ? start + limits.whole : clock::time_point::max();

  Handle* h = acquire();
  if (h->easy == nullptr || h->multi == nullptr) {
    delete h;
    return Error{"GET " + firstUrl + ": cannot make a transfer handle"};
  }
  struct Giver {
    HttpClient* c;
    Handle* h;
    ~Giver() { c->release(h); }
  } giver{this, h};
  CancelSignal::Registration wake(ctx, [m = h->multi] { curl_multi_wakeup(m); });

  std::string url = firstUrl;
  for (int hop = 0;; ++hop) {
    auto fail = [&](const std::string& reason) { return Error{"GET " + url + ": " + reason}; };
    auto parts = parseUrl(url);
    if (!parts) return fail(parts.error().text);
    if (ctx.cancelled()) return fail("request cancelled");

    Exchange ex;
    ex.sink = &sink;
    CURL* e = h->easy;
    curl_easy_reset(e);
    h->errbuf[0] = '\0';
    const std::string proxy = proxyFor(proxy_, parts->scheme, parts->host);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    setProtocols(e);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, opts_.userAgent.c_str());
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SHARE, share_->sh);
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, proxy_.noProxy.c_str());
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!opts_.caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, opts_.caFile.c_str());
    // Larger reads than libcurl's 16 KiB: fewer calls per megabyte on a fast line. The body
    // passes through this one buffer; nothing else of it is kept.
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);

    if (curl_multi_add_handle(h->multi, e) != CURLM_OK) return fail("cannot start the transfer");
    std::string abortReason;
    CURLcode result = CURLE_OK;
    auto windowStart = clock::now();
    int64_t windowBytes = 0;
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h->multi, &running);
      if (mc != CURLM_OK) {
        abortReason = curl_multi_strerror(mc);
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(h->multi, &left)) {
          if (msg->msg == CURLMSG_DONE) result = msg->data.result;
        }
        break;
      }
      if (ctx.cancelled()) {
        abortReason = "request cancelled";
        break;
      }
      const auto now = clock::now();
      if (now >= deadline) {
        abortReason = "request timed out after " + std::to_string(limits.whole.count()) + " ms";
        break;
      }
      auto wait = pollSlice;
      if (deadline != clock::time_point::max())
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now) + std::chrono::milliseconds(1));
      if (limits.stallWindow.count() > 0) {
        if (now - windowStart >= limits.stallWindow) {
          if (ex.received - windowBytes < limits.stallBytes) {
            abortReason = "transfer stalled: fewer than " + std::to_string(limits.stallBytes) + " bytes in " +
                          std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limits.stallWindow).count()) +
                          " ms";
            break;
          }
          windowStart = now;
          windowBytes = ex.received;
        }
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(windowStart + limits.stallWindow - now) +
                                  std::chrono::milliseconds(1));
      }
      curl_multi_poll(h->multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait.count(), 1)), nullptr);
    }
    curl_multi_remove_handle(h->multi, e);

    std::string curlText;
    if (abortReason.empty() && result != CURLE_OK) curlText = h->errbuf[0] != '\0' ? h->errbuf : curl_easy_strerror(result);
    const std::string reason = !abortReason.empty() ? abortReason : curlText;

    if (ex.headersDone && isRedirect(ex.status)) {
      char* location = nullptr;
      curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &location);
      if (location != nullptr) {
        if (hop == maxRedirects) return fail("stopped after " + std::to_string(maxRedirects) + " redirects");
        url = location;
        continue;
      }
    }
    if (!ex.headersDone) {
      if (reason.empty()) return fail("no response");
      return fail(reason);
    }
    HttpResponse r;
    r.status = ex.status;
    r.statusText = ex.statusText;
    if (ex.status == 200) {
      if (ex.stoppedBySink) {
        r.stopped = true;
      } else if (!reason.empty()) {
        r.bodyError = fail(reason);
      }
    }
    return r;
  }
}

}  // namespace tw
