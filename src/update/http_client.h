// The updater's HTTP client over libcurl. One object per updater, shared by the check and up to
// four transfers at once (any thread). Our code, not libcurl, decides the proxy of each request,
// which redirects are followed and how many, and what a status text is; TLS is always verified.
//
// Connections are kept per transfer handle: a finished request gives its handle (a multi handle
// and its easy handle, with the multi handle's connection cache) back to a pool, and the next
// request takes it again, so files fetched one after another from one base reuse the same
// connections. DNS answers and TLS sessions are shared between all handles. libcurl must have
// been initialised (curl_global_init) before the first client is made.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/cancel_signal.h"

namespace tw {

// The proxies chosen from the environment: upper-case names first, lower case as fallback.
// ALL_PROXY is not part of the rule.
struct ProxySettings {
  std::string http;     // HTTP_PROXY, else http_proxy: for http:// requests
  std::string https;    // HTTPS_PROXY, else https_proxy: for https:// requests
  std::string noProxy;  // NO_PROXY, else no_proxy: hosts reached directly (libcurl's list rules)

  static ProxySettings fromEnvironment();
};

// A byte range to ask for: bytes `first` to `last` inclusive, or to the end when `last` < 0.
struct ByteRange {
  int64_t first = 0;
  int64_t last = -1;
};

// A 206 answer's "Content-Range: bytes FIRST-LAST/COMPLETE" (COMPLETE -1 when written "*").
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t complete = -1;
};

// Parses the value of a Content-Range header; none unless it has exactly that form with
// first <= last (and last < complete when complete is given).
std::optional<ContentRange> parseContentRange(std::string_view value);

// The head of one response, fed the header lines that a libcurl header callback receives, one
// call per line, across the interim (1xx) answers and redirect hops of a transfer.
inline constexpr size_t maxStatusText = 120;

// `text` without its control characters (below 0x20, and 0x7F), cut to at most `max` bytes
// without splitting a UTF-8 sequence.
std::string cleanStatusText(std::string_view text, size_t max = maxStatusText);

struct ResponseHead {
  long status = 0;         // of the last status line: its three-digit code (0 when none)
  std::string statusText;  // of the last status line: what follows the protocol, "404 Not Found", cleaned
  bool done = false;       // a final (not 1xx) status line and the empty line after its headers
  std::optional<ContentRange> contentRange;  // of the last answer, when it has one that parses

  void addLine(std::string_view line);
};

// True for "localhost" (any case), 127.0.0.0/8, ::1 and IPv4-mapped loopback ("[::1]" as
// libcurl writes IPv6 hosts is accepted too).
bool isLoopbackHost(std::string_view host);

// The proxy of a request to `host` over `scheme` ("http" or "https"): empty for none. A
// loopback host never gets one.
std::string proxyFor(const ProxySettings& p, std::string_view scheme, std::string_view host);

// Bounds of one request. Zero switches a bound off.
struct HttpLimits {
  // Whole request: connection, redirects, headers and body. It holds however steadily the
  // bytes come.
  std::chrono::milliseconds whole{0};
  // Stall rule: fail when fewer than `stallBytes` arrive in any `stallWindow`.
  std::chrono::milliseconds stallWindow{0};
  int64_t stallBytes = 0;
};

// The whole-request limit of a file whose size is known beforehand: `base` for everything but
// the body (connection, TLS, redirects, headers), plus the time the body takes at `floorRate`
// bytes a second. A file on a line at least that fast finishes; a server that trickles bytes
// just fast enough for the stall rule is cut off after a time in proportion to the file.
struct TransferTimeLimit {
  std::chrono::milliseconds base{0};
  int64_t floorRate = 1;  // bytes a second, at least 1

  // Rounded up to the millisecond and capped at a year, so that no size overflows.
  std::chrono::milliseconds forSize(int64_t size) const;
};

struct HttpResponse {
  long status = 0;
  // The status line after the protocol ("404 Not Found"), at most maxStatusText bytes of it
  // with its control characters removed: a server's text goes into errors, the status record
  // and the log.
  std::string statusText;
  // Only for status 200 (and 206 for a range request): the body could not be read to its end
  // (cut short, time limit, stall, cancellation). The sink has seen the bytes that did arrive.
  // Absent when the sink itself stopped the transfer.
  std::optional<Error> bodyError;
  // A 206 answer's Content-Range, when it has one that parses.
  std::optional<ContentRange> contentRange;
  // With bodyError: the time limit's reason ("request timed out after 20000 ms") when the
  // request's time ran out while the body came; empty otherwise.
  std::string timedOut;
};

class HttpClient {
 public:
  struct Options {
    // Sent with every request, redirects included.
    std::string userAgent;
    // Test builds only: a certificate authority file trusted instead of the system's store.
    std::string caFile;
    // The proxies; read from the environment when the client is made if absent.
    std::optional<ProxySettings> proxy;
  };

  explicit HttpClient(Options o);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Receives the decoded body of a 200 answer, in order; false stops the transfer, which then
  // ends without a body error.
  using BodySink = std::function<bool(const char* data, size_t n)>;

  // One GET, following 301, 302, 303, 307 and 308 answers with a Location up to 10 in a row (the
  // 11th is a failure). Any final status comes back as a response; only a 200 answer's body
  // reaches `sink`, and another status's body is not read. The error is the transport failure
  // (no URL could be built, no connection, TLS, time limit, stall, cancellation, redirect limit)
  // as "GET URL: reason", with libcurl's own reason where it has one; URL is the hop that failed.
  // A cancellation of `ctx` ends the request at once, wherever it waits.
  Result<HttpResponse> get(const CancelSignal& ctx, const std::string& url, const HttpLimits& limits,
                           const BodySink& sink);

  // A range request: as get, with "Range: bytes=FIRST-LAST" sent on every hop and no transfer
  // compression offered (the range is one of the file's own bytes). The body of a 206 answer
  // reaches the sink as a 200 answer's does; before the first byte of either, `head` is told
  // the status and the 206 answer's Content-Range, and false from it refuses the body (the
  // transfer ends without a body error).
  using HeadCheck = std::function<bool(long status, const std::optional<ContentRange>& range)>;
  Result<HttpResponse> getRange(const CancelSignal& ctx, const std::string& url, const HttpLimits& limits,
                                const ByteRange& range, const HeadCheck& head, const BodySink& sink);

  // Counts of transfer handles made so far (each has its own connection cache); for tests.
  size_t handlesMade() const;

 private:
  struct Handle;
  struct GiveBack {
    HttpClient* client;
    void operator()(Handle* h) const { client->release(h); }
  };
  using Lease = std::unique_ptr<Handle, GiveBack>;
  Result<Lease> acquire();
  void release(Handle* h);
  Result<HttpResponse> request(const CancelSignal& ctx, const std::string& url, const HttpLimits& limits,
                               const ByteRange* range, const HeadCheck* head, const BodySink& sink);

  const Options opts_;
  const ProxySettings proxy_;

  struct Share;
  std::unique_ptr<Share> share_;

  mutable std::mutex poolMu_;  // guards pool_ and made_
  std::vector<Handle*> pool_;
  size_t made_ = 0;
};

}  // namespace tw
