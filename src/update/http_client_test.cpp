// The HTTP client against loopback servers: proxy choice, redirects, status texts, URL
// building, cancellation and connection reuse.
#include "update/http_client.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "base/hex.h"
#include "testing/fault_server.h"
#include "testing/files.h"
#include "testing/update_site.h"
#include "testing/update_world.h"

namespace tw {
namespace {

using namespace tw::testing;

// Sets or removes environment variables for the scope of a test (tests here run one thread
// when they touch the environment).
class EnvScope {
 public:
  explicit EnvScope(std::map<std::string, const char*> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = std::getenv(k.c_str());
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) ::setenv(k.c_str(), v, 1); else ::unsetenv(k.c_str());
    }
  }
  ~EnvScope() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1); else ::unsetenv(k.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

const char* const kUnset = nullptr;

TEST(ProxyRule, UpperCaseFirstLowerCaseFallbackAllProxyIgnored) {
  struct Case {
    std::map<std::string, const char*> env;
    ProxySettings want;
  };
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}, {"HTTPS_PROXY", kUnset}, {"https_proxy", kUnset},
        {"NO_PROXY", kUnset}, {"no_proxy", "low.example"}, {"ALL_PROXY", "http://all:1"}, {"all_proxy", kUnset}},
       {"http://up:1", "", "low.example"}},
      {{{"HTTP_PROXY", kUnset}, {"http_proxy", "http://low:1"}, {"HTTPS_PROXY", kUnset}, {"https_proxy", "http://s:2"},
        {"NO_PROXY", "up.example"}, {"no_proxy", "low.example"}, {"ALL_PROXY", kUnset}, {"all_proxy", "http://all:1"}},
       {"http://low:1", "http://s:2", "up.example"}},
      {{{"HTTP_PROXY", kUnset}, {"http_proxy", kUnset}, {"HTTPS_PROXY", "http://S:3"}, {"https_proxy", "http://s:2"},
        {"NO_PROXY", kUnset}, {"no_proxy", kUnset}, {"ALL_PROXY", "http://all:1"}, {"all_proxy", kUnset}},
       {"", "http://S:3", ""}},
  };
  for (const auto& c : cases) {
    EnvScope env(c.env);
    ProxySettings got = ProxySettings::fromEnvironment();
    EXPECT_EQ(got.http, c.want.http);
    EXPECT_EQ(got.https, c.want.https);
    EXPECT_EQ(got.noProxy, c.want.noProxy);
  }
}

TEST(ProxyRule, NeverForLoopbackAndBySchemeOtherwise) {
  const ProxySettings p{"http://hp:1", "http://sp:2", ""};
  for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.3.4", "[::1]", "::1", "[::ffff:127.0.0.2]"}) {
    EXPECT_EQ(proxyFor(p, "http", host), "") << host;
    EXPECT_EQ(proxyFor(p, "https", host), "") << host;
  }
  for (const char* host : {"updates.example", "128.0.0.1", "10.0.0.1", "[::2]", "localhost.example"}) {
    EXPECT_EQ(proxyFor(p, "http", host), "http://hp:1") << host;
    EXPECT_EQ(proxyFor(p, "https", host), "http://sp:2") << host;
  }
}

TEST(UrlPath, EscapesWhatMayNotStandInAPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "index.html"},
      {"dir with space/a.js", "dir%20with%20space/a.js"},
      {"100%.png", "100%25.png"},
      {"a#1?b=2", "a%231%3Fb%3D2"},
      {"\xc3\xa9t\xc3\xa9.ogg", "%C3%A9t%C3%A9.ogg"},
      {"a+b;c&d'e", "a%2Bb%3Bc%26d%27e"},
      {".well-known/x_y~z", ".well-known/x_y~z"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(escapeUrlPath(in), want) << in;
  EXPECT_EQ(gameFileUrl("http://h/base", "a b/c.js"), "http://h/base/play/a%20b/c.js");
}

HttpClient::BodySink into(std::string& s) {
  return [&s](const char* d, size_t n) {
    s.append(d, n);
    return true;
  };
}

// A port on which nothing listens (bound, then closed).
int closedPort() {
  FaultServer s([](const FaultRequest&) { return FaultServer::ok(""); });
  return s.port();
}

HttpLimits shortWhole() {
  HttpLimits l;
  l.whole = std::chrono::seconds(30);
  return l;
}

// /hop/N redirects to /hop/N-1 (with alternating status codes and relative or absolute
// locations); /hop/0 answers.
FaultServer::Handler hops(const std::string& self) {
  return [self](const FaultRequest& r) {
    if (r.target.rfind("/hop/", 0) != 0) return FaultServer::status("404 Not Found");
    int n = std::stoi(r.target.substr(5));
    if (n == 0) return FaultServer::ok("arrived");
    static const char* const codes[] = {"301 Moved Permanently", "302 Found", "303 See Other", "307 Temporary Redirect",
                                        "308 Permanent Redirect"};
    std::string loc = (n % 2 ? self : "") + "/hop/" + std::to_string(n - 1);
    FaultReply rep = FaultServer::redirect(loc, codes[n % 5]);
    rep.body = "moved";
    return rep;
  };
}

TEST(HttpClientRedirects, TenFollowedWithTheHeaderElevenFail) {
  std::string self;
  FaultServer s([&self](const FaultRequest& r) { return hops(self)(r); });
  self = s.base();
  HttpClient c({"TamblewickVerdane/1", "", ProxySettings{}});
  CancelSignal ctx;

  std::string body;
  auto ok = c.get(ctx, s.base() + "/hop/10", shortWhole(), into(body));
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(body, "arrived");
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 11u);
  for (const auto& r : reqs) EXPECT_EQ(r.headers.at("user-agent"), "TamblewickVerdane/1") << r.target;

  body.clear();
  auto eleven = c.get(ctx, s.base() + "/hop/11", shortWhole(), into(body));
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().text, "GET " + s.base() + "/hop/1: stopped after 10 redirects");
  EXPECT_EQ(body, "");
}

TEST(HttpClientRedirects, OtherStatusesWithALocationAreAnswers) {
  FaultServer s([](const FaultRequest&) { return FaultServer::redirect("/elsewhere", "300 Multiple Choices"); });
  HttpClient c({"ua", "", ProxySettings{}});
  CancelSignal ctx;
  std::string body;
  auto r = c.get(ctx, s.base() + "/x", shortWhole(), into(body));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 300);
  EXPECT_EQ(r->statusText, "300 Multiple Choices");
  EXPECT_EQ(s.targets(), std::vector<std::string>{"/x"});
}

// Where redirects may lead: to http or https from either, a downgrade from https to http
// included (whatever arrives is checked against the signed manifest, and the shipped bases
// include plain http), with the User-Agent sent again; never to another scheme, not even to read
// a local file.
TEST(HttpClientRedirects, OnlyToHttpOrHttpsDowngradeIncluded) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  TempDir t;
  writeFile(t / "secret.txt", "a local file");
  writeFile(t / "site/tls.txt", "over tls");
  TestCa ca(t / "ca");
  ASSERT_TRUE(ca.ok()) << ca.error();
  // /go?URL redirects to URL; /plain answers.
  FaultServer plain([](const FaultRequest& r) {
    if (r.target.rfind("/go?", 0) == 0) return FaultServer::redirect(percentDecode(r.target.substr(4)));
    if (r.target == "/plain") return FaultServer::ok("over plain http");
    return FaultServer::status("404 Not Found");
  });
  // /down redirects to /plain; /round to /go, which comes back over https to /tls.txt.
  NginxServer nginx(t / "site", t / "nginx", &ca,
                    "location = /down { return 302 " + plain.base() + "/plain; }\n" +
                        "location = /round { return 302 " + plain.base() +
                        "/go?https%3A//127.0.0.1%3A$server_port/tls.txt; }");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
  auto via = [&](const std::string& to) { return plain.base() + "/go?" + escapeUrlPath(to); };

  struct Case {
    std::string name, url, body, error;
  };
  const std::string ftp = "ftp://127.0.0.1:" + std::to_string(plain.port()) + "/x";
  const std::string file = "file://" + (t / "secret.txt");
  const Case cases[] = {
      {"https to http", nginx.httpsBase() + "/down", "over plain http", ""},
      {"http to https", via(nginx.httpsBase() + "/tls.txt"), "over tls", ""},
      {"https to http and back", nginx.httpsBase() + "/round", "over tls", ""},
      {"to ftp", via(ftp), "", "GET " + ftp + ": unsupported protocol scheme \"ftp\""},
      {"to a local file", via(file), "", "GET " + file + ": unsupported protocol scheme \"file\""},
  };
  HttpClient c({"TamblewickVerdane/1", ca.caFile(), ProxySettings{}});
  CancelSignal ctx;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::string body;
    auto r = c.get(ctx, k.url, shortWhole(), into(body));
    if (k.error.empty()) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(body, k.body);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, k.error);
      EXPECT_EQ(body, "");
    }
  }
  for (const auto& r : plain.requests()) EXPECT_EQ(r.headers.at("user-agent"), "TamblewickVerdane/1") << r.target;
}

TEST(HttpClient, StatusTextIsTheStatusLineAsSent) {
  for (std::string line : {"404 Not Found", "503 Slow Down, Please", "204 No Content", "299", "200 Fine Thanks"}) {
    FaultServer s([line](const FaultRequest&) { return FaultServer::status(line, "b"); });
    HttpClient c({"ua", "", ProxySettings{}});
    CancelSignal ctx;
    std::string body;
    auto r = c.get(ctx, s.base() + "/", shortWhole(), into(body));
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->statusText, line);
    EXPECT_EQ(body, r->status == 200 ? "b" : "");
  }
}

TEST(HttpClient, UrlsThatCannotBeBuiltFailThatRequestOnly) {
  HttpClient c({"ua", "", ProxySettings{}});
  CancelSignal ctx;
  std::string body;
  for (std::string url : {"http://exa mple.com/x", "not a url", "ftp://127.0.0.1/x", "file:///etc/passwd", ""}) {
    auto r = c.get(ctx, url, shortWhole(), into(body));
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().text.rfind("GET " + url + ": ", 0), 0u) << r.error().text;
    EXPECT_GT(r.error().text.size(), url.size() + 6) << url;
  }
}

// A cancellation wakes the request from its wait for the server at once. The request's own
// limit is generous; a request that slept on until something else woke it would meet that limit
// first and report the time-out. The held request goes over a connection that an earlier
// request left open, so that no timer of the connection set-up wakes the wait either.
TEST(HttpClient, CancellationEndsAHeldRequest) {
  FaultServer s([](const FaultRequest& req) {
    FaultReply r = FaultServer::ok("late");
    r.hold = req.target == "/held";
    return r;
  });
  HttpClient c({"ua", "", ProxySettings{}});
  CancelSignal ctx;
  std::string body;
  HttpLimits limits;
  limits.whole = std::chrono::seconds(20);
  auto first = c.get(ctx, s.base() + "/first", limits, into(body));
  ASSERT_TRUE(first) << first.error().text;
  Result<HttpResponse> r = Error{"not run"};
  std::thread t([&] { r = c.get(ctx, s.base() + "/held", limits, into(body)); });
  EXPECT_TRUE(s.waitForRequests(2));
  ctx.cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "GET " + s.base() + "/held: request cancelled");
  EXPECT_EQ(s.connections(), 1u);
}

// The whole limit holds however steadily the bytes come: a trickle that keeps the stall rule is
// cut off when the request's time is up, as a body error after the bytes that did arrive.
TEST(HttpClient, TheWholeLimitEndsATrickleThatKeepsTheStallRule) {
  const std::string all(100000, 't');
  FaultServer s([&all](const FaultRequest&) { return FaultServer::paced(all, 1, std::chrono::milliseconds(20)); });
  HttpClient c({"ua", "", ProxySettings{}});
  CancelSignal ctx;
  HttpLimits limits;
  limits.whole = std::chrono::milliseconds(600);
  limits.stallWindow = std::chrono::milliseconds(250);
  limits.stallBytes = 1;
  std::string body;
  auto r = c.get(ctx, s.base() + "/slow", limits, into(body));
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->bodyError);
  EXPECT_EQ(r->bodyError->text, "GET " + s.base() + "/slow: request timed out after 600 ms");
  EXPECT_EQ(all.compare(0, body.size(), body), 0);
  EXPECT_LT(body.size(), all.size());
}

TEST(TransferTimeLimit, TheBasePlusTheSizeAtTheFloorRate) {
  const TransferTimeLimit l{std::chrono::minutes(10), 16 * 1024};
  const std::pair<int64_t, int64_t> cases[] = {
      {0, 600000},
      {-1, 600000},
      {1, 600001},  // rounded up to the next millisecond
      {16384, 601000},
      {314572800, 600000 + 19200000},
      {INT64_MAX, int64_t(365) * 24 * 3600 * 1000},  // capped at a year
  };
  for (const auto& [size, ms] : cases) EXPECT_EQ(l.forSize(size).count(), ms) << size;
}

// A request that failed gives back a handle that the next request can use: the pool holds one
// handle, and every failure below is followed by a request that succeeds with it.
TEST(HttpClient, AFailedRequestLeavesItsHandleUsable) {
  FaultServer s([](const FaultRequest& req) {
    if (req.target == "/held") {
      FaultReply r = FaultServer::ok("late");
      r.hold = true;
      return r;
    }
    if (req.target == "/cut") {
      FaultReply r = FaultServer::ok(std::string(100000, 'c'));
      r.cutAfter = 1000;
      return r;
    }
    if (req.target == "/gone") return FaultServer::status("410 Gone", "no");
    if (req.target == "/loop") return FaultServer::redirect("/loop");
    return FaultServer::ok("fine");
  });
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  HttpClient c({"ua", "", ProxySettings{}});
  CancelSignal ctx;
  HttpLimits quickLimit;
  quickLimit.whole = std::chrono::milliseconds(300);
  for (const std::string& bad : {refused, s.base() + "/held", s.base() + "/cut", s.base() + "/gone", s.base() + "/loop",
                                 std::string("ftp://127.0.0.1/x"), std::string("http://no-such-host.invalid/x")}) {
    std::string body;
    (void)c.get(ctx, bad, quickLimit, into(body));
    body.clear();
    auto r = c.get(ctx, s.base() + "/fine", shortWhole(), into(body));
    ASSERT_TRUE(r) << bad << ": " << r.error().text;
    EXPECT_EQ(body, "fine") << bad;
  }
  EXPECT_EQ(c.handlesMade(), 1u);
}

TEST(HttpClient, SequentialRequestsReuseTheirConnection) {
  FaultServer s([](const FaultRequest&) { return FaultServer::ok("x"); });
  HttpClient c({"ua", "", ProxySettings{}});
  CancelSignal ctx;
  for (int i = 0; i < 10; ++i) {
    std::string body;
    auto r = c.get(ctx, s.base() + "/f" + std::to_string(i), shortWhole(), into(body));
    ASSERT_TRUE(r) << r.error().text;
  }
  EXPECT_EQ(s.connections(), 1u);
  EXPECT_EQ(c.handlesMade(), 1u);
}

}  // namespace
}  // namespace tw
