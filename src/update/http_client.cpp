#include "update/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int maxRedirects = 10;
// The longest single wait for socket activity. A cancellation wakes the wait at once
// (curl_multi_wakeup) and each limit ends it when that limit falls due, so this only bounds one
// wait; it is no limit of the request.
constexpr auto longestWait = std::chrono::minutes(1);
constexpr auto longestTransferLimit = std::chrono::hours(24 * 365);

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
CURLcode setProtocols(CURL* e) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  return curl_easy_setopt(e, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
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

// The scheme and host of a URL, or the URL parser's failure. Only http and https pass, the
// scheme checked before anything else, so that a redirect to "file:" or "ftp:" says so.
struct UrlParts {
  std::string scheme, host;
};
Result<UrlParts> parseUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Error{"out of memory"};
  char* scheme = nullptr;
  char* host = nullptr;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
  UrlParts parts;
  if (rc == CURLUE_OK) {
    parts.scheme = scheme;
    for (auto& c : parts.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (parts.scheme == "http" || parts.scheme == "https") rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  }
  if (host != nullptr) parts.host = host;
  curl_free(scheme);
  curl_free(host);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Error{urlErrorText(rc)};
  if (parts.scheme != "http" && parts.scheme != "https") return Error{"unsupported protocol scheme \"" + parts.scheme + "\""};
  return parts;
}

// What one hop of a request saw; filled by the callbacks on the transfer's thread.
struct Exchange {
  const HttpClient::BodySink* sink = nullptr;
  const HttpClient::HeadCheck* check = nullptr;  // a range request's; null otherwise
  ResponseHead head;
  bool headChecked = false;
  bool stoppedBySink = false;
  int64_t received = 0;        // header and body bytes, for the stall rule
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->received += static_cast<int64_t>(n);
  ex->head.addLine(std::string_view(data, n));
  return n;
}

// Whether a body of this status goes to the sink: a 200's, and a 206's for a range request.
bool bodyWanted(const Exchange& ex) { return ex.head.status == 200 || (ex.head.status == 206 && ex.check != nullptr); }

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const size_t n = size * count;
  ex->received += static_cast<int64_t>(n);
  if (bodyWanted(*ex)) {
    if (ex->check != nullptr && !ex->headChecked) {
      ex->headChecked = true;
      if (!(*ex->check)(ex->head.status, ex->head.contentRange)) {
        ex->stoppedBySink = true;
        return 0;
      }
    }
    if (!(*ex->sink)(data, n)) {
      ex->stoppedBySink = true;
      return 0;
    }
    return n;
  }
  if (isRedirect(ex->head.status)) return n;  // read and dropped, so the connection stays usable
  return 0;  // another status: its body is not read
}

// The libcurl handles of one transfer: an easy handle driven by a multi handle of its own.
struct Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
};

Error requestError(const std::string& url, const std::string& reason) { return Error{"GET " + url + ": " + reason}; }

// Sets easy-handle options one after the other; the first failure stops the rest.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* e) : easy_(e) {}
  template <class V>
  OptionSetter& operator()(CURLoption option, V value) {
    return also(rc_ == CURLE_OK ? curl_easy_setopt(easy_, option, value) : rc_);
  }
  // Takes the result of a setting made elsewhere.
  OptionSetter& also(CURLcode rc) {
    if (rc_ == CURLE_OK) rc_ = rc;
    return *this;
  }
  Result<void> result() const {
    if (rc_ == CURLE_OK) return {};
    return Error{std::string("cannot set up the transfer: ") + curl_easy_strerror(rc_)};
  }

 private:
  CURL* easy_;
  CURLcode rc_ = CURLE_OK;
};

// What every hop of every request sets: HTTP/1.1 (for the reason phrase), no redirects of
// libcurl's own, TLS verified, compression offered, shared DNS and TLS sessions.
Result<void> setCommonOptions(Transfer& t, const HttpClient::Options& o, CURLSH* share) {
  curl_easy_reset(t.easy);
  t.errbuf[0] = '\0';
  OptionSetter set(t.easy);
  set.also(setProtocols(t.easy));
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, o.userAgent.c_str())(CURLOPT_ACCEPT_ENCODING, "")(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SHARE, share)(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L)(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.caFile.empty()) set(CURLOPT_CAINFO, o.caFile.c_str());
  set(CURLOPT_ERRORBUFFER, t.errbuf);
  // Larger reads than libcurl's 16 KiB: fewer calls per megabyte on a fast line. The body
  // passes through this one buffer; nothing else of it is kept. libcurl refuses the setting
  // while the buffer of an earlier transfer of the handle is still there (after some failures),
  // and that buffer already has this size, so the refusal changes nothing.
  (void)curl_easy_setopt(t.easy, CURLOPT_BUFFERSIZE, 256L * 1024);
  return set.result();
}

// What one hop sets: its URL, its proxy (chosen by our rule from its scheme and host) and the
// callbacks that fill `ex`.
Result<void> setHopOptions(Transfer& t, const std::string& url, const std::string& proxy, const std::string& noProxy,
                           const std::string& range, Exchange& ex) {
  OptionSetter set(t.easy);
  set(CURLOPT_URL, url.c_str())(CURLOPT_PROXY, proxy.c_str())(CURLOPT_NOPROXY, noProxy.c_str());
  if (!range.empty()) set(CURLOPT_RANGE, range.c_str())(CURLOPT_ACCEPT_ENCODING, static_cast<const char*>(nullptr));
  set(CURLOPT_HEADERFUNCTION, onHeader)(CURLOPT_HEADERDATA, static_cast<void*>(&ex));
  set(CURLOPT_WRITEFUNCTION, onBody)(CURLOPT_WRITEDATA, static_cast<void*>(&ex));
  return set.result();
}

// The point in time `limit` from now; none for a zero limit or one beyond the clock's range.
Clock::time_point deadlineAfter(std::chrono::milliseconds limit) {
  const auto now = Clock::now();
  if (limit.count() <= 0 || limit >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now))
    return Clock::time_point::max();
  return now + limit;
}

constexpr std::string_view timedOutText = "request timed out after ";

// The limits of one hop as time goes by: the request's deadline and the stall rule's window.
class LimitWatch {
 public:
  LimitWatch(const HttpLimits& l, Clock::time_point deadline) : limits_(l), deadline_(deadline), windowStart_(Clock::now()) {}

  // The reason to end the hop now, if there is one. The deadline comes first: a request
  // cancelled after its time ran out has timed out.
  Result<void> check(const CancelSignal& ctx, int64_t received) {
    const auto now = Clock::now();
    if (now >= deadline_) return Error{std::string(timedOutText) + std::to_string(limits_.whole.count()) + " ms"};
    if (ctx.cancelled()) return Error{"request cancelled"};
    if (limits_.stallWindow.count() > 0 && now - windowStart_ >= limits_.stallWindow) {
      if (received - windowBytes_ < limits_.stallBytes) {
        return Error{"transfer stalled: fewer than " + std::to_string(limits_.stallBytes) + " bytes in " +
                     std::to_string(limits_.stallWindow.count()) + " ms"};
      }
      windowStart_ = now;
      windowBytes_ = received;
    }
    return {};
  }

  // How long the next wait for activity may last: until the next limit falls due.
  int waitMs() const {
    const auto now = Clock::now();
    auto until = std::min(deadline_, now + longestWait);
    if (limits_.stallWindow.count() > 0) until = std::min(until, windowStart_ + limits_.stallWindow);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::max<int64_t>(ms, 1));
  }

 private:
  const HttpLimits& limits_;
  const Clock::time_point deadline_;
  Clock::time_point windowStart_;
  int64_t windowBytes_ = 0;
};

// libcurl's verdict on a transfer that it ended.
Result<void> curlOutcome(Transfer& t) {
  CURLcode result = CURLE_OK;
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(t.multi, &left)) {
    if (msg->msg == CURLMSG_DONE) result = msg->data.result;
  }
  if (result == CURLE_OK) return {};
  return Error{t.errbuf[0] != '\0' ? t.errbuf : curl_easy_strerror(result)};
}

// Drives the hop until libcurl ends it or a limit or the cancellation does.
Result<void> pump(Transfer& t, const CancelSignal& ctx, LimitWatch& watch, const Exchange& ex) {
  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(t.multi, &running); mc != CURLM_OK) return Error{curl_multi_strerror(mc)};
    if (running == 0) return curlOutcome(t);
    if (auto due = watch.check(ctx, ex.received); !due) return due;
    curl_multi_poll(t.multi, nullptr, 0, watch.waitMs(), nullptr);
  }
}

// Runs one configured hop. The error says why it ended before its end: a limit, the
// cancellation or libcurl's reason. What did arrive is in `ex`.
Result<void> runHop(Transfer& t, const CancelSignal& ctx, const HttpLimits& limits, Clock::time_point deadline,
                    const Exchange& ex) {
  if (curl_multi_add_handle(t.multi, t.easy) != CURLM_OK) return Error{"cannot start the transfer"};
  LimitWatch watch(limits, deadline);
  Result<void> ended = pump(t, ctx, watch, ex);
  curl_multi_remove_handle(t.multi, t.easy);
  return ended;
}

// The URL to go on to after a hop: a redirect status with a Location, resolved by libcurl
// against the hop's URL. The scheme is checked when the next hop's URL is parsed.
std::optional<std::string> redirectTarget(Transfer& t, const Exchange& ex) {
  if (!ex.head.done || !isRedirect(ex.head.status)) return std::nullopt;
  char* location = nullptr;
  curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &location);
  if (location == nullptr) return std::nullopt;
  return std::string(location);
}

// The answer of the last hop, or the transport failure when no answer's head arrived.
Result<HttpResponse> answer(const std::string& url, const Exchange& ex, const Result<void>& ended) {
  if (!ex.head.done) return requestError(url, ended ? "no response" : ended.error().text);
  HttpResponse r;
  r.status = ex.head.status;
  r.statusText = ex.head.statusText;
  if (bodyWanted(ex) && !ex.stoppedBySink && !ended) {
    r.bodyError = requestError(url, ended.error().text);
    if (ended.error().text.starts_with(timedOutText)) r.timedOut = ended.error().text;
  }
  if (ex.head.status == 206) r.contentRange = ex.head.contentRange;
  return r;
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return ProxySettings{envFirst("HTTP_PROXY", "http_proxy"), envFirst("HTTPS_PROXY", "https_proxy"),
                       envFirst("NO_PROXY", "no_proxy")};
}

std::string cleanStatusText(std::string_view text, size_t max) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) continue;
    if (out.size() == max) break;
    out += ch;
  }
  if (out.size() == max) {
    // Drop a UTF-8 sequence that the cut left incomplete.
    size_t lead = out.size();
    while (lead > 0 && (static_cast<unsigned char>(out[lead - 1]) & 0xC0) == 0x80) --lead;
    if (lead > 0 && static_cast<unsigned char>(out[lead - 1]) >= 0xC0) {
      const auto c = static_cast<unsigned char>(out[lead - 1]);
      const size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      if (out.size() - (lead - 1) < want) out.resize(lead - 1);
    }
  }
  return out;
}

void ResponseHead::addLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line: an interim 1xx answer may come before the final one.
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    statusText = cleanStatusText(rest);
    long code = 0;
    for (size_t i = 0; i < 3 && i < rest.size() && rest[i] >= '0' && rest[i] <= '9'; ++i) code = code * 10 + (rest[i] - '0');
    status = code;
    done = false;
    contentRange.reset();
  } else if (line.empty() && status >= 200) {
    done = true;
  } else if (line.size() > 14 && strncasecmp(line.data(), "content-range:", 14) == 0) {
    contentRange = parseContentRange(line.substr(14));
  }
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

// One transfer at a time. The multi handle's connection cache keeps the connections for the
// next request that takes this handle.
struct HttpClient::Handle : Transfer {
  ~Handle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
};

std::chrono::milliseconds TransferTimeLimit::forSize(int64_t size) const {
  const double bodyMs = std::ceil(static_cast<double>(std::max<int64_t>(size, 0)) * 1000.0 /
                                  static_cast<double>(std::max<int64_t>(floorRate, 1)));
  const double cap = std::chrono::duration_cast<std::chrono::milliseconds>(longestTransferLimit).count();
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(static_cast<double>(base.count()) + bodyMs, cap)));
}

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

Result<HttpClient::Lease> HttpClient::acquire() {
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (!pool_.empty()) {
      Lease h(pool_.back(), GiveBack{this});
      pool_.pop_back();
      return h;
    }
    ++made_;
  }
  auto h = std::make_unique<Handle>();
  h->easy = curl_easy_init();
  h->multi = curl_multi_init();
  if (h->easy == nullptr || h->multi == nullptr) return Error{"cannot make a transfer handle"};
  return Lease(h.release(), GiveBack{this});
}

void HttpClient::release(Handle* h) {
  std::lock_guard<std::mutex> lock(poolMu_);
  pool_.push_back(h);
}

std::optional<ContentRange> parseContentRange(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  if (v.size() < 6 || strncasecmp(v.data(), "bytes ", 6) != 0) return std::nullopt;
  v.remove_prefix(6);
  // A decimal number up to `stop` (consumed), within 18 digits so that it cannot overflow.
  auto number = [&v](char stop, int64_t& out) {
    size_t i = 0;
    out = 0;
    for (; i < v.size() && i < 19 && v[i] >= '0' && v[i] <= '9'; ++i) {
      if (i < 18) out = out * 10 + (v[i] - '0');  // a 19th digit only makes the number refused
    }
    if (i == 0 || i > 18 || (stop != '\0' ? i >= v.size() || v[i] != stop : i != v.size())) return false;
    v.remove_prefix(stop != '\0' ? i + 1 : i);
    return true;
  };
  ContentRange r;
  if (!number('-', r.first) || !number('/', r.last) || r.first > r.last) return std::nullopt;
  if (v == "*") return r;
  if (!number('\0', r.complete) || r.last >= r.complete) return std::nullopt;
  return r;
}

Result<HttpResponse> HttpClient::get(const CancelSignal& ctx, const std::string& url, const HttpLimits& limits,
                                     const BodySink& sink) {
  return request(ctx, url, limits, nullptr, nullptr, sink);
}

Result<HttpResponse> HttpClient::getRange(const CancelSignal& ctx, const std::string& url, const HttpLimits& limits,
                                          const ByteRange& range, const HeadCheck& head, const BodySink& sink) {
  return request(ctx, url, limits, &range, &head, sink);
}

Result<HttpResponse> HttpClient::request(const CancelSignal& ctx, const std::string& firstUrl,
                                         const HttpLimits& limits, const ByteRange* range, const HeadCheck* head,
                                         const BodySink& sink) {
  std::string rangeText;
  if (range != nullptr) {
    rangeText = std::to_string(range->first) + "-" + (range->last >= 0 ? std::to_string(range->last) : "");
  }
  const auto deadline = deadlineAfter(limits.whole);
  auto lease = acquire();
  if (!lease) return requestError(firstUrl, lease.error().text);
  Transfer& t = **lease;
  // Declared after the lease, so removed before the handle goes back to the pool.
  CancelSignal::Registration wake(ctx, [m = t.multi] { curl_multi_wakeup(m); });

  std::string url = firstUrl;
  for (int hop = 0;; ++hop) {
    auto parts = parseUrl(url);
    if (!parts) return requestError(url, parts.error().text);
    if (ctx.cancelled()) return requestError(url, "request cancelled");

    Exchange ex;
    ex.sink = &sink;
    ex.check = head;
    if (auto r = setCommonOptions(t, opts_, share_->sh); !r) return requestError(url, r.error().text);
    const std::string proxy = proxyFor(proxy_, parts->scheme, parts->host);
    if (auto r = setHopOptions(t, url, proxy, proxy_.noProxy, rangeText, ex); !r) return requestError(url, r.error().text);
    const Result<void> ended = runHop(t, ctx, limits, deadline, ex);

    auto next = redirectTarget(t, ex);
    if (!next) return answer(url, ex, ended);
    if (hop == maxRedirects) return requestError(url, "stopped after " + std::to_string(maxRedirects) + " redirects");
    url = std::move(*next);
  }
}

}  // namespace tw
