// The server over real loopback sockets: routing, paths, conditions, ranges, the index page
// and promotion, bad input, and a client that leaves in the middle of a file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <optional>
#include <thread>

#include "app/copy_proof.h"
#include "app/user_key.h"
#include "base/sha256.h"
#include "base/build_info.h"
#include "testing/served_world.h"
#include "testing/signed_manifests.h"
#include "testing/thread_count.h"
#include "testing/wait.h"

namespace tw {
namespace {

using testing::Client;
using testing::Reply;

// A marker for Row::headers: check compares the expected value with this text and, when they are
// equal, asserts that the header is missing. A row can therefore not expect a header whose real
// value is this very text.
constexpr const char* kAbsent = "<absent>";

// One request and what its answer must hold. Only the headers listed are compared, so a header
// that must not appear has to be named with kAbsent; one that is neither listed nor expected goes
// unnoticed.
struct Row {
  std::string method;
  std::string target;
  std::string extra;  // header lines, each ending in \r\n
  int status;
  std::vector<std::pair<std::string, std::string>> headers;  // value kAbsent: must be missing
  // Left as nullopt, the body is not compared, as in the rows whose multipart boundary is not
  // known beforehand. An empty string is a real expectation: the body must then be empty.
  std::optional<std::string> body;
};

// The double quotes are part of an entity tag as it stands in ETag, If-None-Match and If-Range, so
// a bare hash would match none of them.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Builds the tails of long Range headers. The first range is written out by the caller, so
// "bytes=0-0" + repeat(",-1", 9) asks for ten ranges, not nine. A count of zero or less gives an
// empty string.
std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// GoogleTest makes a new fixture object for each test, so a test may promote sets, replace files
// or stop the server without touching the next one. Tests that need another handler, other limits
// or other files build their own world with TEST instead.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world = testing::newWorld(testing::sampleGame());
    served = testing::serveWorld(world);
  }
  // Ends serving while the world is still there. A test that has already reset the server is no
  // trouble: resetting an empty pointer does nothing.
  void TearDown() override { served.reset(); }

  // The tag of a file that is served as it is stored: the quoted hash of its bytes in
  // world->files. The index page needs indexTag instead, because its tag depends on the page
  // script too. A name that is not in the map makes at() throw.
  std::string etag(const std::string& path) { return quoted(sha256Hex(world->files.at(path))); }
  // Computes the expected page with a new PageCache of its own, so the cache of the handler under
  // test plays no part in the expectation. The string is copied out before the temporary cache
  // goes.
  std::string indexPage(const std::string& raw) {
    return *PageCache().indexWithScript(raw, sha256Hex(raw));
  }

  // Sends all rows over one connection, in order, so an answer whose length is announced wrongly
  // also spoils the rows after it. A failing ASSERT leaves only this function: the calling test
  // goes on with its next statement.
  void check(const std::vector<Row>& rows) {
    Client c(served->port);
    ASSERT_TRUE(c.connected());
    for (const Row& row : rows) {
      SCOPED_TRACE(row.method + " " + row.target + " " + row.extra);
      Reply r = c.get(row.target, row.extra, row.method);
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, row.status);
      for (const auto& [name, value] : row.headers) {
        // This compares text and not pointers, since value is a std::string; the marker is
        // recognised although the row holds a copy of it.
        if (value == kAbsent) {
          EXPECT_FALSE(r.has(name)) << name;
        } else {
          EXPECT_EQ(r.header(name), value) << name;
        }
      }
      if (row.body) {
        EXPECT_EQ(r.body, *row.body);
      }
      // Holds for HEAD rows that leave the body open as well, so a body after HEAD is noticed even
      // where the row says nothing of it.
      if (row.method == "HEAD") {
        EXPECT_EQ(r.body, "");
      }
      // Asked of each row whatever its status, so 204, 304 and the error answers must carry the
      // date too.
      EXPECT_TRUE(r.has("Date"));
    }
  }

  std::shared_ptr<testing::World> world;
  // Declared after world, so it is also destroyed before it: the server's handler works on the
  // store and the state that world owns.
  std::unique_ptr<testing::Served> served;
};

TEST_F(ServerTest, ControlEndpoints) {
  // sizeof counts the terminating zero of the array, which is not sent; taking one off leaves the
  // 18 bytes that the Content-Length row below expects.
  const std::string identity(build::identity, sizeof build::identity - 1);
  // Both stamps start from zero so that the checks after the rows can only be met by the /__alive
  // and /__gone requests sent here.
  world->store->lastAlive.store(0);
  world->store->lastGone.store(0);
  // Taken once, before the rows run. The bodies compared with it match only while none of the
  // earlier requests, /__check included, changes the status record.
  const std::string json = toJson(world->state->snapshot());
  check({
      {"GET", "/__alive", "", 204, {{"Cache-Control", "no-store"}, {"Content-Length", kAbsent}, {"Content-Type", kAbsent}}, ""},
      {"POST", "/__alive", "Content-Length: 0\r\n", 204, {{"Cache-Control", "no-store"}}, ""},
      {"GET", "//__alive", "", 204, {}, ""},
      {"GET", "/__alive/", "", 204, {}, ""},
      {"GET", "/x/../__alive", "", 204, {}, ""},
      // The page's goodbye, as navigator.sendBeacon sends it.
      {"POST", "/__gone", "Content-Length: 0\r\n", 204, {{"Cache-Control", "no-store"}, {"Content-Type", kAbsent}}, ""},
      {"GET", "/__check", "", 204, {{"Cache-Control", kAbsent}, {"Content-Type", kAbsent}}, ""},
      {"PUT", "/__check", "", 204, {}, ""},
      {"GET", "/__update", "", 200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, json},
      {"DELETE", "/__update", "", 200, {}, json},
      {"HEAD", "/__update", "", 200, {{"Content-Length", std::to_string(json.size())}}, ""},
      {"GET", "/__tamblewick", "", 200,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Content-Length", "18"}, {"Cache-Control", kAbsent}}, identity},
      {"BREW", "/__tamblewick", "", 200, {}, identity},
      {"GET", "/__tamblewick/", "", 200, {}, identity},
      {"GET", "/__tamblewick?x=1", "", 200, {}, identity},
      // The same name in capitals is a game file.
      {"GET", "/__TAMBLEWICK", "", 200, {{"ETag", etag("__TAMBLEWICK")}}, world->files.at("__TAMBLEWICK")},
  });
  EXPECT_GT(world->store->lastAlive.load(), 0);
  EXPECT_GT(world->store->lastGone.load(), 0);
}

// The proof that this copy runs for the user who asks: an answer under the user's key for the
// port the server is bound to, this copy's token and the challenge; nothing without a key.
TEST(ProofEndpoint, AnswersTheChallengeUnderTheUsersKey) {
  auto world = testing::newWorld(testing::sampleGame());
  UserKey key(world->dir.path() + "/default-data");
  const std::string token(tokenDigits, 'e');
  // The proof names the port, which is known only once the server is bound. The server therefore
  // starts with a lambda that looks through this shared holder, and the real handler is put in
  // afterwards. No request may come in between, because the lambda dereferences the holder without
  // a test.
  auto withProof = std::make_shared<std::unique_ptr<handler>>();
  auto served = testing::serveWorld(world, [withProof](const Request& req) { return (**withProof)(req); });
  *withProof = std::make_unique<handler>(*world->store, *world->state, CopyProof{&key, served->port, token});

  // Drawn anew on each run, so a fixed answer could not pass. The bad queries further down are all
  // cut or extended from it.
  const std::string challenge = randomHexDigits(challengeDigits);
  ASSERT_EQ(challenge.size(), challengeDigits);
  Client c(served->port);
  // Both methods and both spellings of the path must reach the same endpoint: control paths are
  // compared after cleaning, which drops the trailing slash, and they are not limited to GET.
  for (const std::string method : {"GET", "POST"}) {
    for (const std::string& target : {std::string(proofPath), std::string(proofPath) + "/"}) {
      Reply r = c.get(target + "?c=" + challenge, method == "POST" ? "Content-Length: 0\r\n" : "", method);
      ASSERT_TRUE(r.ok) << method << " " << target;
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      ASSERT_TRUE(key.get().ok());
      // The check gives back the token that the answer carries, so this shows two things at once:
      // the answer fits key, port and challenge, and it comes from the copy that owns this token.
      EXPECT_EQ(checkProofAnswer(r.body, *key.get(), served->port, challenge), token) << r.body;
      // The same answer checked for the neighbouring port must give nothing. It shows that the
      // port is bound into the answer, so an answer obtained from one server cannot stand for
      // another.
      EXPECT_EQ(checkProofAnswer(r.body, *key.get(), served->port + 1, challenge), std::nullopt);
    }
  }
  Reply head = c.get(std::string(proofPath) + "?c=" + challenge, "", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Each query misses the required form in one way: no query, no digits, 63 digits, 65 digits,
  // another parameter in front, and 64 capitals where lowercase is required.
  for (const std::string& query : {std::string(""), std::string("?c="), "?c=" + challenge.substr(1),
                                  "?c=" + challenge + "0", "?x=1&c=" + challenge, "?c=" + std::string(64, 'A')}) {
    Reply r = c.get(std::string(proofPath) + query);
    EXPECT_EQ(r.status, 400) << query;
    EXPECT_EQ(r.body, "400 bad request\n") << query;
  }

  // The world's own handler has no key: no proof.
  auto plain = testing::serveWorld(world);
  // The challenge is the well-formed one that got 200 above, so the 503 can only come from the
  // missing key and not from the query.
  Reply none = testing::httpGet(plain->port, std::string(proofPath) + "?c=" + challenge);
  EXPECT_EQ(none.status, 503);
  EXPECT_EQ(none.body, "no proof\n");
}

TEST_F(ServerTest, CheckStartsTheTriggerOnItsOwnThread) {
  // The trigger is installed before serving starts, as start-up does.
  served.reset();
  std::atomic<int> runs{0};
  world->state->trigger = [&runs] { runs.fetch_add(1); };
  served = testing::serveWorld(world);
  Client c(served->port);
  EXPECT_EQ(c.get("/__check", "", "POST").status, 204);
  // The 204 does not wait for the check, which runs on another thread, so the count has to be
  // polled before it is compared.
  const testing::Waited ran = testing::waitUntil("the check to run", [&] { return runs.load() > 0; });
  EXPECT_TRUE(ran) << ran;
  EXPECT_EQ(runs.load(), 1);
  // The order matters: the server stops first, so no request can start the trigger while it is
  // being replaced, and the function goes before the local counter it refers to.
  served.reset();
  world->state->trigger = nullptr;
}

// A connection that sends nothing for the idle time is closed by the server (75 s in the
// launcher, here 200 ms).
TEST(Server, IdleConnectionsAreClosed) {
  auto world = testing::newWorld(testing::sampleGame());
  testing::LoopbackListener listener;
  // The server is started directly on the listener's descriptor because this test needs its own
  // idle limit; the remaining limits keep their defaults.
  auto server = httpServer::start(listener.fd(), *world->h, {}, ServerLimits{std::chrono::milliseconds(200)});
  ASSERT_TRUE(server);
  Client idle(listener.port());
  // A request is answered first, so the close that follows comes from the silence after it and not
  // from a connection that never worked.
  EXPECT_EQ(idle.get("/__alive").status, 204);
  EXPECT_TRUE(idle.closedByPeer());  // a bounded wait: the client reads for a minute at most
  (*server)->stop();
}

// Checks asked for while one runs cost only their answer: no thread each, no second run.
TEST_F(ServerTest, ChecksWhileOneRunsStartNothing) {
  served.reset();
  // Shared with the check tasks, which may outlive the test (a late poll may start one more).
  struct Gate {
    // mu guards released, which the check waits on through cv. The counter is atomic instead,
    // because the test reads it without taking the lock.
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::atomic<int> runs{0};
  };
  // The trigger captures this pointer by value, so the mutex and the condition stay alive for a
  // check that is still in them after the test has ended. The references below are for the test
  // body only and must not be captured by the trigger.
  auto gate = std::make_shared<Gate>();
  std::mutex& mu = gate->mu;
  std::condition_variable& cv = gate->cv;
  bool& released = gate->released;
  std::atomic<int>& runs = gate->runs;
  // The run is counted before the wait, so the test can see that a check has begun while it is
  // still held at the gate. Once released is set, later checks pass the wait at once, because the
  // predicate is tested before sleeping.
  world->state->trigger = [gate] {
    gate->runs.fetch_add(1);
    std::unique_lock<std::mutex> lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->released; });
  };
  // With no spacing, the check that is still running is the only thing that can hold the fifty
  // requests back; a spacing would hide whether that rule works.
  world->state->checkSpacing = {};  // the second run below comes at once
  served = testing::serveWorld(world);
  Client c(served->port);
  ASSERT_EQ(c.get("/__update").status, 200);  // the connection's thread is running
  // Counted after the first answer, so that the connection's own thread is already in the number
  // and is not mistaken later for one started by a check.
  const int threadsBefore = testing::threadCount();
  for (int i = 0; i < 50; ++i) ASSERT_EQ(c.get("/__check").status, 204);
  // Every answer came after its thread, if any, was started.
  if (threadsBefore > 0) {
    // The one thread allowed is the check held at the gate. A thread for each request would show
    // up here as an excess of up to fifty.
    EXPECT_LE(testing::threadCount() - threadsBefore, 1);
  }
  const testing::Waited ran = testing::waitUntil("the check to run", [&] { return runs.load() > 0; });
  EXPECT_TRUE(ran) << ran;
  EXPECT_EQ(runs.load(), 1);
  {
    // The flag changes under the lock. Otherwise a check that has just found it false, but does
    // not sleep yet, could miss the notification and wait for ever.
    std::lock_guard<std::mutex> lock(mu);
    released = true;
  }
  cv.notify_all();
  // Once the check has returned, the next request starts another.
  const testing::Waited second = testing::waitUntil("a check asked for after the first to run", [&] {
    // The request is repeated inside the poll because one that arrives before the first check has
    // fully returned starts nothing; a single request could come too early.
    EXPECT_EQ(c.get("/__check").status, 204);
    return runs.load() >= 2;
  });
  // (The poll may ask again before it sees the second run: no exact count here.)
  EXPECT_TRUE(second) << second;
  served.reset();
  world->state->trigger = nullptr;
}

// A page or program asking in a loop makes at most one check per spacing (10 s in the launcher;
// here one hour, so that the loop's own speed does not matter).
TEST_F(ServerTest, ChecksInALoopStartOnePerSpacing) {
  served.reset();
  std::atomic<int> runs{0};
  world->state->trigger = [&] { runs.fetch_add(1); };
  // Set while no server runs, as the trigger is. With an hour between checks, a second run within
  // this test can only mean that the spacing was not kept, however slow the machine is.
  world->state->checkSpacing = std::chrono::hours(1);
  served = testing::serveWorld(world);
  Client c(served->port);
  ASSERT_EQ(c.get("/__check").status, 204);
  const testing::Waited ran = testing::waitUntil("the first check to run and return", [&] { return runs.load() > 0; });
  ASSERT_TRUE(ran) << ran;
  // The answer is 204 whether or not a check was started, so it tells nothing about the spacing;
  // only the counter does.
  for (int i = 0; i < 200; ++i) ASSERT_EQ(c.get("/__check").status, 204);
  // Long enough for a thread started by the loop to have run (a bounded wait for nothing).
  EXPECT_FALSE(testing::waitUntil("a second check", [&] { return runs.load() > 1; }, {},
                                    testing::WaitOptions{std::chrono::milliseconds(300)}));
  EXPECT_EQ(runs.load(), 1);
  served.reset();
  world->state->trigger = nullptr;
}

TEST_F(ServerTest, ChecksDuringAScheduledCheckStartNothing) {
  served.reset();
  std::atomic<int> runs{0};
  world->state->trigger = [&] { runs.fetch_add(1); };
  served = testing::serveWorld(world);
  Client c(served->port);
  // The state is set by hand, as if the updater were at work, without the trigger having run. So
  // it is the status record that must hold these requests back, not the memory of a check started
  // by a request.
  for (UpdatePhase state : {UpdatePhase::checking, UpdatePhase::downloading}) {
    world->state->set([&](updateSnapshot& s) { s.State = state; });
    for (int i = 0; i < 20; ++i) ASSERT_EQ(c.get("/__check").status, 204);
  }
  EXPECT_EQ(runs.load(), 0);
  // Once it has ended, a request starts one again.
  world->state->set([](updateSnapshot& s) { s.State = UpdatePhase::uptodate; });
  // Forty requests were just turned down, and this one must still start a check: requests that
  // start nothing must not use up the spacing.
  ASSERT_EQ(c.get("/__check").status, 204);
  const testing::Waited ran = testing::waitUntil("the check to run", [&] { return runs.load() > 0; });
  EXPECT_TRUE(ran) << ran;
  // A check started wrongly during the loop, but slow to run, could escape the test for zero
  // above; it may still show here as a second run.
  EXPECT_EQ(runs.load(), 1);
  served.reset();
  world->state->trigger = nullptr;
}

// Only requests that name this machine's loopback address, and that a browser does not mark
// as sent by a page of another site, reach the endpoints and the game.
TEST_F(ServerTest, RequestsFromOtherSitesAreRefused) {
  served.reset();
  std::atomic<int> runs{0};
  world->state->trigger = [&runs] { runs.fetch_add(1); };
  served = testing::serveWorld(world);
  const std::string identity(build::identity, sizeof build::identity - 1);
  const std::string port = std::to_string(served->port);
  struct Case {
    std::string request;  // start line and header lines
    int status;
  } cases[] = {
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1:47831\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\nHost: localhost\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\nHost: LocalHost:" + port + "\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\nHost: [::1]\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\nHost: [::1]:" + port + "\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\n", 200},  // no Host: not a browser
      {"GET /__tamblewick HTTP/1.0\r\n", 200},
      {"GET http://127.0.0.1:" + port + "/__tamblewick HTTP/1.1\r\nHost: 127.0.0.1\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: same-origin\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: none\r\n", 200},
      {"GET /__tamblewick HTTP/1.1\r\nHost: evil.example:" + port + "\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: evil.example\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1.evil.example\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: localhost.evil.example:" + port + "\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.2\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1:x\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1@evil.example\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: [::1\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n", 403},
      {"GET http://evil.example/__tamblewick HTTP/1.1\r\nHost: 127.0.0.1\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: 127.0.0.1\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"GET /__tamblewick HTTP/1.1\r\nHost: localhost:" + port + "\r\nsec-fetch-site: Cross-Site\r\n", 403},
      {"HEAD /__tamblewick HTTP/1.1\r\nHost: evil.example\r\n", 403},
      {"GET /game.js HTTP/1.1\r\nHost: evil.example\r\n", 403},
      {"GET /__update HTTP/1.1\r\nHost: evil.example:" + port + "\r\n", 403},
  };
  // Each case has its own connection and is sent as raw text, since the cases differ in what a
  // client normally writes itself: the Host line, its absence, its repetition, the version and the
  // absolute form of the target.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.request);
    Client c(served->port);
    // An answer to HEAD announces a length but sends no body, so the client has to be told, or it
    // would wait for bytes that never come.
    const bool head = k.request.starts_with("HEAD");
    Reply r = c.request(k.request + "\r\n", head);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, k.status);
    if (k.status == 403) {
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
      EXPECT_EQ(r.body, head ? "" : "403 forbidden\n");
    } else {
      // The accepted cases all ask for /__tamblewick, so one body fits them. An accepted case for
      // another path would need its own expectation.
      EXPECT_EQ(r.body, identity);
    }
  }

  // A refused request has no effect: no check, no ping, no promotion.
  world->store->lastAlive.store(0);
  // The pending set serves as a witness: a GET or HEAD of the index page promotes it, so finding
  // it still pending afterwards shows that the refused requests never got that far.
  world->store->storePending(world->stageSet(4, world->files));
  Client c(served->port);
  world->store->lastGone.store(0);
  for (const char* target : {"/__check", "/__alive", "/__gone", "/index.html"}) {
    // Each target is refused for both reasons separately: first for a foreign Host alone, then for
    // the cross-site mark on a request that the test client otherwise sends as usual.
    EXPECT_EQ(c.request(std::string("GET ") + target + " HTTP/1.1\r\nHost: evil.example\r\n\r\n").status, 403);
    EXPECT_EQ(c.get(target, "Sec-Fetch-Site: cross-site\r\n").status, 403);
  }
  // A check started by mistake would run on another thread after its answer. The pause gives it
  // time to be counted; without it the zero below could be read too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(world->store->lastAlive.load(), 0);
  EXPECT_EQ(world->store->lastGone.load(), 0);
  EXPECT_NE(world->store->loadPending(), nullptr);
  // The counter-proof: the same page with an allowed mark promotes the set, so it was ready all
  // along and only the refusal had kept it pending.
  EXPECT_EQ(c.get("/index.html", "Sec-Fetch-Site: same-origin\r\n").status, 200);
  EXPECT_EQ(world->store->loadPending(), nullptr);
  served.reset();
  world->state->trigger = nullptr;
}

TEST_F(ServerTest, GameFiles) {
  const auto& f = world->files;
  const std::string page = indexPage(f.at("index.html"));
  // Body and tag of the index page are worked out separately: the body is the page with the script
  // in it, while the tag starts from the hash of the stored page, so neither equals what
  // etag("index.html") describes.
  const std::string pageTag = indexTag(sha256Hex(f.at("index.html")));
  // Zeroed so that the count at the end is that of these rows alone: GET /, GET /index.html, GET
  // /index.html?v=2 and HEAD / make 4. A new row for the index page changes that number.
  world->store->pageRequests.store(0);
  check({
      {"GET", "/game.js", "", 200,
       {{"Content-Type", "text/javascript; charset=utf-8"},
        {"Cache-Control", "no-cache"},
        {"X-Content-Type-Options", "nosniff"},
        {"ETag", etag("game.js")},
        {"Accept-Ranges", "bytes"},
        {"Content-Length", std::to_string(f.at("game.js").size())},
        {"Last-Modified", kAbsent}},
       f.at("game.js")},
      {"HEAD", "/game.js", "", 200, {{"Content-Length", std::to_string(f.at("game.js").size())}, {"ETag", etag("game.js")}}, ""},
      {"GET", "/img/Logo.PNG", "", 200, {{"Content-Type", "image/png"}}, f.at("img/Logo.PNG")},
      {"GET", "/notes.txt", "", 200,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"}},
       f.at("notes.txt")},
      {"GET", "/readme", "", 200, {{"Content-Type", "text/plain; charset=utf-8"}}, f.at("readme")},
      {"GET", "/page.xyz", "", 200, {{"Content-Type", "text/html; charset=utf-8"}}, f.at("page.xyz")},
      {"GET", "/blob.dat", "", 200, {{"Content-Type", "application/octet-stream"}}, f.at("blob.dat")},
      {"GET", "/empty.json", "", 200, {{"Content-Type", "application/json"}, {"Content-Length", "0"}}, ""},
      {"GET", "/dir/a%20b.txt", "", 200, {}, f.at("dir/a b.txt")},
      {"GET", "/Index.html", "", 200, {{"ETag", etag("Index.html")}}, f.at("Index.html")},
      {"GET", "/", "", 200, {{"ETag", pageTag}, {"Content-Type", "text/html; charset=utf-8"}}, page},
      {"GET", "/index.html", "", 200, {{"ETag", pageTag}, {"Content-Length", std::to_string(page.size())}}, page},
      {"GET", "/index.html?v=2", "", 200, {{"ETag", pageTag}}, page},
      {"HEAD", "/", "", 200, {{"ETag", pageTag}, {"Content-Length", std::to_string(page.size())}}, ""},
      {"GET", "http://127.0.0.1:1/game.js", "", 200, {}, f.at("game.js")},
      {"GET", "/../../game.js", "", 200, {}, f.at("game.js")},
      {"GET", "/missing.js", "", 404,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}, {"Cache-Control", kAbsent}, {"ETag", kAbsent}},
       "404 page not found\n"},
      {"HEAD", "/missing.js", "", 404, {{"Content-Length", "19"}}, ""},
      {"POST", "/index.html", "Content-Length: 0\r\n", 405,
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}, "method not allowed\n"},
      {"PUT", "/game.js", "", 405, {}, "method not allowed\n"},
      {"get", "/game.js", "", 405, {}, "method not allowed\n"},
      {"OPTIONS", "*", "", 405, {}, "method not allowed\n"},
  });
  // Also fails when there is no script at all: find then gives npos, the largest size_t, which is
  // not less than the position of the closing tag.
  EXPECT_TRUE(page.find("<script>") < page.find("</body>"));
  // Each index page served counts (GET and HEAD of / and /index.html; not /Index.html, not POST):
  // the window step learns from it that a browser showed the game.
  EXPECT_EQ(world->store->pageRequests.load(), 4);
}

TEST_F(ServerTest, PathsThatTryToLeave) {
  // The file really exists on disk, so the 404 rows show that it is not reached, and not merely
  // that there was nothing to find.
  testing::writeFile(world->dir.path() + "/secret.txt", "secret\n");
  // Paths are decoded first and cleaned afterwards: /img/%2e%2e/game.js becomes /game.js and is
  // served, while /%2e%2e/secret.txt becomes /secret.txt, which no file of the set is called. A
  // broken escape such as %zz, %4 or a lone % is a bad request instead. The 20000-letter name is
  // still within the header limit and simply not found.
  check({
      {"GET", "/%2e%2e/secret.txt", "", 404, {}, "404 page not found\n"},
      {"GET", "/%2E%2E/%2e%2e/secret.txt", "", 404, {}, "404 page not found\n"},
      {"GET", "/..%2f..%2fsecret.txt", "", 404, {}, "404 page not found\n"},
      {"GET", "/img/%2e%2e/game.js", "", 200, {}, world->files.at("game.js")},
      // A zero byte is a name that no manifest can hold.
      {"GET", "/%00", "", 404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"},
      {"GET", "/index%00.html", "", 404, {}, "404 page not found\n"},
      {"GET", "/game.js%00", "", 404, {}, "404 page not found\n"},
      {"HEAD", "/game.js%00.png", "", 404, {}, std::nullopt},
      {"GET", "/__alive%00", "", 404, {}, "404 page not found\n"},
      {"GET", "/a%zz", "", 400, {}, std::nullopt},
      {"GET", "/a%4", "", 400, {}, std::nullopt},
      {"GET", "/a%", "", 400, {}, std::nullopt},
      {"GET", "/" + std::string(20000, 'a'), "", 404, {}, "404 page not found\n"},
  });
}

TEST_F(ServerTest, Conditions) {
  const std::string t = etag("game.js");
  const std::string body = world->files.at("game.js");
  const std::string pageTag = indexTag(sha256Hex(world->files.at("index.html")));
  // If-None-Match compares weakly, so W/ before the right tag still gives 304; If-Match compares
  // strongly, so the same tag gives 412. The two date conditions have no effect, as no
  // Last-Modified is sent: if they were applied, the year 2050 would give 304 and the year 2000
  // would give 412.
  check({
      {"GET", "/game.js", "If-None-Match: " + t + "\r\n", 304,
       {{"ETag", t}, {"Cache-Control", "no-cache"}, {"X-Content-Type-Options", "nosniff"},
        {"Content-Type", kAbsent}, {"Content-Length", kAbsent}},
       ""},
      {"HEAD", "/game.js", "If-None-Match: " + t + "\r\n", 304, {{"Content-Length", kAbsent}}, ""},
      {"GET", "/game.js", "If-None-Match: W/" + t + "\r\n", 304, {}, ""},
      {"GET", "/game.js", "If-None-Match: \"zz\", " + t + "\r\n", 304, {}, ""},
      {"GET", "/game.js", "If-None-Match: *\r\n", 304, {}, ""},
      {"GET", "/game.js", "If-None-Match: \"zz\"\r\n", 200, {}, body},
      {"GET", "/", "If-None-Match: " + pageTag + "\r\n", 304, {{"ETag", pageTag}}, ""},
      {"GET", "/game.js", "If-Match: " + t + "\r\n", 200, {}, body},
      {"GET", "/game.js", "If-Match: *\r\n", 200, {}, body},
      {"GET", "/game.js", "If-Match: \"zz\"\r\n", 412, {{"ETag", t}, {"Content-Length", "0"}}, ""},
      {"GET", "/game.js", "If-Match: W/" + t + "\r\n", 412, {}, ""},
      {"GET", "/game.js", "If-Modified-Since: Sat, 01 Jan 2050 00:00:00 GMT\r\n", 200, {}, body},
      {"GET", "/game.js", "If-Unmodified-Since: Sat, 01 Jan 2000 00:00:00 GMT\r\n", 200, {}, body},
  });
}

// A launcher update brings another page script: a browser that revalidates the same game page
// with the old launcher's tag must receive the page with the new script, not 304.
TEST(IndexPage, AnotherPageScriptGivesAnotherTag) {
  auto world = testing::newWorld(testing::sampleGame());
  // The handler keeps the script as a view that must outlive it and its copies; static storage
  // guarantees that here.
  static constexpr std::string_view newer = "<script>/* the next launcher's */</script>";
  auto served = testing::serveWorld(world);
  // Both servers work on the same store, so the stored page is the same for both and a difference
  // between the tags can only come from the script.
  auto next = testing::serveWorld(world, handler(*world->store, *world->state, {}, newer));
  const std::string raw = world->files.at("index.html");
  Client old(served->port), now(next->port);
  const std::string oldTag = old.get("/").header("ETag");
  EXPECT_EQ(oldTag, indexTag(sha256Hex(raw)));
  EXPECT_EQ(old.get("/", "If-None-Match: " + oldTag + "\r\n").status, 304);
  Reply r = now.get("/", "If-None-Match: " + oldTag + "\r\n");
  EXPECT_EQ(r.status, 200);
  // Tag and body are checked together: a new tag on a page with the old script would let browsers
  // keep the wrong page under a tag that looks current.
  EXPECT_EQ(r.header("ETag"), indexTag(sha256Hex(raw), newer));
  EXPECT_NE(r.header("ETag"), oldTag);
  EXPECT_NE(r.body.find(newer), std::string::npos);
  EXPECT_EQ(now.get("/", "If-None-Match: " + r.header("ETag") + "\r\n").status, 304);
}

TEST_F(ServerTest, Ranges) {
  const std::string a = world->files.at("sfx/hit.mp3");
  const std::string t = etag("sfx/hit.mp3");
  const std::string overlap = "invalid range: failed to overlap\n";
  // The file has 1000 bytes: -100 means 900-999, 990-5000 is cut to 990-999, and -5000 gives the
  // whole as 0-999. 9223372036854775807 still fits 64 signed bits and so merely misses the file,
  // while 99999999999999999999 does not fit and is invalid. 0-499,0-600 asks for 500 + 601 = 1101
  // bytes, more than the file, so the whole is sent. Eight separate ranges are honoured; nine are
  // not.
  check({
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-99\r\n", 206,
       {{"Content-Range", "bytes 0-99/1000"}, {"Content-Length", "100"}, {"Content-Type", "audio/mpeg"},
        {"Accept-Ranges", "bytes"}, {"ETag", t}, {"Cache-Control", "no-cache"}},
       a.substr(0, 100)},
      {"HEAD", "/sfx/hit.mp3", "Range: bytes=0-99\r\n", 206, {{"Content-Range", "bytes 0-99/1000"}, {"Content-Length", "100"}}, ""},
      {"GET", "/sfx/hit.mp3", "Range: bytes=900-\r\n", 206, {{"Content-Range", "bytes 900-999/1000"}}, a.substr(900)},
      {"GET", "/sfx/hit.mp3", "Range: bytes=-100\r\n", 206, {{"Content-Range", "bytes 900-999/1000"}}, a.substr(900)},
      {"GET", "/sfx/hit.mp3", "Range: bytes=990-5000\r\n", 206, {{"Content-Range", "bytes 990-999/1000"}}, a.substr(990)},
      {"GET", "/sfx/hit.mp3", "Range: bytes=-5000\r\n", 206, {{"Content-Range", "bytes 0-999/1000"}}, a},
      {"GET", "/sfx/hit.mp3", "Range: bytes= 5 - 9 ,\r\n", 206, {{"Content-Range", "bytes 5-9/1000"}}, a.substr(5, 5)},
      {"GET", "/sfx/hit.mp3", "Range: bytes=1000-1001\r\n", 416,
       {{"Content-Range", "bytes */1000"}, {"ETag", t}, {"Cache-Control", "no-cache"},
        {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}, {"Accept-Ranges", kAbsent}},
       overlap},
      {"GET", "/sfx/hit.mp3", "Range: bytes=9223372036854775807-\r\n", 416, {{"Content-Range", "bytes */1000"}}, overlap},
      {"GET", "/sfx/hit.mp3", "Range: bytes=-0\r\n", 416, {{"Content-Range", "bytes */1000"}}, overlap},
      {"GET", "/sfx/hit.mp3", "Range: bytes=abc\r\n", 416, {{"Content-Range", kAbsent}, {"ETag", t}}, "invalid range\n"},
      {"GET", "/sfx/hit.mp3", "Range: bytes=5-1\r\n", 416, {}, "invalid range\n"},
      {"GET", "/sfx/hit.mp3", "Range: bytes=--5\r\n", 416, {}, "invalid range\n"},
      {"GET", "/sfx/hit.mp3", "Range: bytes=+5-9\r\n", 416, {}, "invalid range\n"},
      {"GET", "/sfx/hit.mp3", "Range: items=0-1\r\n", 416, {}, "invalid range\n"},
      {"GET", "/sfx/hit.mp3", "Range: bytes=99999999999999999999-\r\n", 416, {}, "invalid range\n"},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-99999999999999999999\r\n", 416, {}, "invalid range\n"},
      // More bytes asked than the whole: the whole is sent.
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-499,0-600\r\n", 200, {{"Content-Range", kAbsent}, {"Content-Length", "1000"}}, a},
      // Overlapping ranges, or more than a handful, are answered with the whole, once.
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-9,5-14\r\n", 200, {{"Content-Range", kAbsent}, {"Content-Length", "1000"}}, a},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-27" + repeat(",0-27", 2000) + "\r\n", 200, {{"Content-Length", "1000"}}, a},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-0" + repeat(",-1", 9) + "\r\n", 200, {{"Content-Length", "1000"}}, a},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14,16-16\r\n", 200, {{"Content-Length", "1000"}}, a},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-0,2-2,4-4,6-6,8-8,10-10,12-12,14-14\r\n", 206, {}, std::nullopt},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-9,10-19\r\n", 206, {}, std::nullopt},
      {"GET", "/sfx/hit.mp3", "Range: bytes=2000-" + repeat(",3000-", 2000) + "\r\n", 416, {{"Content-Range", "bytes */1000"}}, overlap},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-9\r\nIf-Range: " + t + "\r\n", 206, {}, a.substr(0, 10)},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-9\r\nIf-Range: \"zz\"\r\n", 200, {}, a},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-9\r\nIf-Range: W/" + t + "\r\n", 200, {}, a},
      {"GET", "/sfx/hit.mp3", "Range: bytes=0-9\r\nIf-Range: Sat, 01 Jan 2050 00:00:00 GMT\r\n", 200, {}, a},
      {"GET", "/empty.json", "Range: bytes=0-10\r\n", 200, {{"Content-Length", "0"}, {"Content-Range", kAbsent}}, ""},
      {"GET", "/empty.json", "Range: bytes=abc\r\n", 416, {}, "invalid range\n"},
      {"GET", "/", "Range: bytes=0-5\r\n", 206, {}, std::nullopt},
  });
}

// Splits a multipart/byteranges body into (Content-Range, Content-Type, bytes) parts.
struct Part {
  std::string range, type, data;
};

// Expects the body to start with the delimiter at once and each part to have both headers, in
// either order. Failed checks are recorded but do not stop the parsing, so callers assert the
// number of parts before they index them.
std::vector<Part> splitParts(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  const std::string delim = "--" + boundary;
  size_t pos = 0;
  EXPECT_EQ(body.compare(0, delim.size() + 2, delim + "\r\n"), 0);
  pos = delim.size() + 2;
  for (;;) {
    // The blank line ends the part's headers. If none follows, the loop stops with the parts found
    // so far.
    size_t headEnd = body.find("\r\n\r\n", pos);
    if (headEnd == std::string::npos) break;
    std::string head = body.substr(pos, headEnd - pos);
    Part p;
    size_t cr = head.find("Content-Range: ");
    size_t ct = head.find("Content-Type: ");
    // The 15 is the length of "Content-Range: ", and the 14 on the next line that of
    // "Content-Type: ". The last header in head has no line end after it; find then gives npos,
    // which min turns into the end of head for the type, and which leaves a huge count here that
    // substr cuts at the end.
    p.range = head.substr(cr + 15, head.find("\r\n", cr) - cr - 15);
    p.type = head.substr(ct + 14, std::min(head.size(), head.find("\r\n", ct)) - ct - 14);
    // The line end before a delimiter belongs to the delimiter and not to the data, so it is part
    // of the search and is left out of p.data. The search starts after the blank line, so an empty
    // part works too.
    size_t next = body.find("\r\n" + delim, headEnd + 4);
    p.data = body.substr(headEnd + 4, next - headEnd - 4);
    parts.push_back(p);
    // Now just behind the delimiter. Two dashes there mark the closing one, after which the body
    // must end; otherwise the line end is skipped and the next part's headers begin.
    pos = next + 2 + delim.size();
    if (body.compare(pos, 4, "--\r\n") == 0) {
      EXPECT_EQ(pos + 4, body.size());
      break;
    }
    pos += 2;
  }
  return parts;
}

TEST_F(ServerTest, SeveralRanges) {
  const std::string a = world->files.at("sfx/hit.mp3");
  Client c(served->port);
  // The last range is a suffix: the final 5 of 1000 bytes, so 995-999. The space after the first
  // comma must be accepted.
  Reply r = c.get("/sfx/hit.mp3", "Range: bytes=0-9, 20-29,-5\r\n");
  ASSERT_EQ(r.status, 206);
  const std::string ct = r.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(ct.compare(0, prefix.size(), prefix), 0) << ct;
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  auto parts = splitParts(r.body, ct.substr(prefix.size()));
  // An ASSERT, because the lines below index three parts and would read past the vector if there
  // were fewer.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].range, "bytes 0-9/1000");
  EXPECT_EQ(parts[0].data, a.substr(0, 10));
  EXPECT_EQ(parts[1].range, "bytes 20-29/1000");
  EXPECT_EQ(parts[1].data, a.substr(20, 10));
  EXPECT_EQ(parts[2].range, "bytes 995-999/1000");
  EXPECT_EQ(parts[2].data, a.substr(995));
  for (const auto& p : parts) EXPECT_EQ(p.type, "audio/mpeg");

  // HEAD announces the same length without a body; the index page is cut from memory.
  Reply h = c.get("/sfx/hit.mp3", "Range: bytes=0-9, 20-29,-5\r\n", "HEAD");
  // The length includes the delimiters and the part headers, not just the 25 bytes of data, so
  // HEAD has to work out the same framing as GET without sending it.
  EXPECT_EQ(h.header("Content-Length"), r.header("Content-Length"));
  Reply p = c.get("/", "Range: bytes=0-3,6-7\r\n");
  ASSERT_EQ(p.status, 206);
  auto pageParts = splitParts(p.body, p.header("Content-Type").substr(prefix.size()));
  ASSERT_EQ(pageParts.size(), 2u);
  EXPECT_EQ(pageParts[0].data, "<htm");
  EXPECT_EQ(pageParts[0].type, "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  EXPECT_EQ(c.get("/game.js").status, 200);  // the connection is still in step
}

class PromotionTest : public ServerTest {
 protected:
  // Gives a file set that differs from the world's in the index page and game.js only. It works on
  // a copy: world->files goes on describing the set that is served until a test replaces it.
  std::map<std::string, std::string> next(const std::string& index, const std::string& js) {
    auto files = world->files;
    files["index.html"] = index;
    files["game.js"] = js;
    return files;
  }
};

TEST_F(PromotionTest, IndexPagePromotesOnGetAndHeadButNotOnPost) {
  for (std::string method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    // Taken from the set now served, so the second round, after the first has promoted its set,
    // goes one version further.
    const int64_t v = world->store->loadCur()->m->Version + 1;
    auto files = next("<body>v" + std::to_string(v) + "</body>", "js" + std::to_string(v));
    world->store->storePending(world->stageSet(v, files));
    world->state->set([](updateSnapshot& s) { s.ContentReady = true; });
    Client c(served->port);
    // Other files and a refused method leave the pending set alone.
    EXPECT_EQ(c.get("/game.js").body, world->files.at("game.js"));
    // The connection is used again for the next lines, so the refused POST must leave it open and
    // in step.
    EXPECT_EQ(c.get("/index.html", "Content-Length: 0\r\n", "POST").status, 405);
    EXPECT_EQ(c.get("/Index.html").status, 200);
    // Must hold before the next request, or the promotion seen below could have been caused by one
    // of the requests above.
    ASSERT_NE(world->store->loadPending(), nullptr);
    EXPECT_EQ(world->state->snapshot().CurrentVersion, v - 1);

    // The two rounds also cover both names of the page: GET asks for / and HEAD for /index.html.
    Reply r = c.get(method == "GET" ? "/" : "/index.html", "", method);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("ETag"), indexTag(sha256Hex(files["index.html"])));
    if (method == "GET") {
      EXPECT_EQ(r.body, indexPage(files["index.html"]));
    }
    EXPECT_EQ(world->store->loadPending(), nullptr);
    EXPECT_EQ(world->store->loadCur()->m->Version, v);
    auto snap = world->state->snapshot();
    EXPECT_EQ(snap.CurrentVersion, v);
    EXPECT_FALSE(snap.ContentReady);
    EXPECT_EQ(c.get("/game.js").body, files["game.js"]);
    // The next round compares game.js with world->files before its own promotion and builds its
    // set from it, so the map has to follow the set that is served now.
    world->files = files;
  }
}

// Blobs of replaced versions go at the promotion that replaces them, once nothing in memory
// names them: not those of a set a request still holds, nor those the updater has counted.
TEST_F(PromotionTest, BlobsOfReplacedVersionsGoAfterThePromotion) {
  namespace fs = std::filesystem;
  Client c(served->port);
  // A blob is found by the hash of its content, so the test can tell where a file of any version
  // lies without asking the set.
  auto blob = [&](const std::string& data) { return world->store->blobPath(sha256Hex(data)); };
  // Stages version v with contents made from its number ("js5" for 5) and loads the index page,
  // which promotes it. As each version has other contents, no blob of its page or game.js is
  // shared with the version before.
  auto promoteVersion = [&](int64_t v) {
    world->store->storePending(world->stageSet(v, next("<body>v" + std::to_string(v) + "</body>", "js" + std::to_string(v))));
    EXPECT_EQ(c.get("/").status, 200);
    EXPECT_EQ(world->store->loadCur()->m->Version, v);
  };
  testing::writeFile(blob("stray"), "stray");
  testing::writeFile(blob("counted"), "counted");
  // The manifest names "counted", so that blob must be kept although no set uses it yet; "stray"
  // is named by nothing and must go at the next promotion.
  world->store->beginIncoming(testing::manifestOf(9, {{"index.html", "x"}, {"c", "counted"}}));
  promoteVersion(4);
  EXPECT_FALSE(fs::exists(blob("stray")));
  EXPECT_TRUE(fs::exists(blob("counted")));
  std::shared_ptr<const active> held = world->store->loadCur();  // a request still serving v4
  promoteVersion(5);
  EXPECT_TRUE(fs::exists(blob("js4")));
  EXPECT_TRUE(fs::exists(blob("js5")));
  // Dropping the last reference does not itself remove the files. The blobs of version 4 go at the
  // next promotion, together with those of version 5, which that promotion replaces.
  held.reset();
  promoteVersion(6);
  EXPECT_FALSE(fs::exists(blob("js4")));
  EXPECT_FALSE(fs::exists(blob("js5")));
  EXPECT_FALSE(fs::exists(blob("<body>v5</body>")));
  EXPECT_TRUE(fs::exists(blob("js6")));
  EXPECT_TRUE(fs::exists(blob("counted")));
  EXPECT_EQ(c.get("/game.js").body, "js6");
}

TEST_F(PromotionTest, RevalidationThatEndsIn304StillPromotes) {
  const std::string oldTag = etag("game.js");
  const std::string pageTag = indexTag(sha256Hex(world->files.at("index.html")));
  auto files = next(world->files.at("index.html"), "changed();\n");  // same index page
  world->store->storePending(world->stageSet(9, files));
  Client c(served->port);
  // Still 304, as game.js does not promote and the old set is being served. The same request after
  // the page load must give 200.
  EXPECT_EQ(c.get("/game.js", "If-None-Match: " + oldTag + "\r\n").status, 304);
  // The page has not changed, so the browser is told to keep its copy, yet the promotion must
  // happen. If 304 skipped it, a browser that only revalidates would never get the new game.js.
  EXPECT_EQ(c.get("/", "If-None-Match: " + pageTag + "\r\n").status, 304);
  EXPECT_EQ(world->store->loadCur()->m->Version, 9);
  EXPECT_EQ(world->state->snapshot().CurrentVersion, 9);
  Reply r = c.get("/game.js", "If-None-Match: " + oldTag + "\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("ETag"), quoted(sha256Hex("changed();\n")));
  EXPECT_EQ(r.body, "changed();\n");
}

TEST(IndexPage, WrongSizeIsAReadError) {
  // The two rounds cover both directions: "x" makes the file one byte too long, and the empty
  // string stands for a file with its first byte cut off, one byte too short.
  for (std::string extra : {"x", ""}) {
    auto world = testing::newWorld(testing::sampleGame());
    std::string page = world->files.at("index.html");
    testing::writeFile(world->gameDir + "/index.html", extra.empty() ? page.substr(1) : page + extra);
    auto served = testing::serveWorld(world);
    Client c(served->port);
    Reply r = c.get("/");
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "read error\n");
    // Without a tag and with no-cache, the error cannot be stored and later confirmed as if it
    // were the page.
    EXPECT_EQ(r.header("Cache-Control"), "no-cache");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(r.has("ETag"));
    EXPECT_EQ(c.get("/game.js").status, 200);
  }
}

// Raw requests that are not well-formed HTTP: each gets a clean answer and a closed
// connection, and the server goes on.
TEST_F(ServerTest, MalformedRequests) {
  // Most cases name the host x, which would get 403 if the request were well formed. The other
  // statuses therefore show that these requests are turned away while being read, before the
  // handler sees them.
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET /game.js HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"GET /game.js HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET /game.js HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      {"GET /game.js HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /ga\x01me.js HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /game.js HTTP/1.1\r\nHost: x\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"POST /__alive HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413},
      {"POST /__alive HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
  };
  for (const auto& k : cases) {
    // Cut to 60 characters because two of the requests carry 70000 letters.
    SCOPED_TRACE(k.raw.substr(0, 60));
    // Each case needs a new connection, since the server closes it after the error answer.
    Client c(served->port);
    Reply r = c.request(k.raw);
    EXPECT_EQ(r.status, k.status);
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(c.closedByPeer());
  }
  Client c(served->port);
  EXPECT_EQ(c.get("/game.js").status, 200);
}

TEST_F(ServerTest, ConnectionsPersistAndBodiesAreDropped) {
  Client c(served->port);
  // A body on GET, a chunked body on POST, and two requests in one write.
  Reply r = c.request("GET /game.js HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, world->files.at("game.js"));
  // One chunk of five bytes and the closing chunk of size zero. The server must read them through
  // to the end: bytes left over would be taken for the start of the next request on this
  // connection.
  r = c.request("POST /__alive HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 204);
  // Both requests arrive together, so the second may already be in the server's buffer while the
  // first is answered. It must not be lost, and the answers must come in the order of the
  // requests.
  ASSERT_TRUE(c.send("GET /notes.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /readme HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(c.read().body, world->files.at("notes.txt"));
  EXPECT_EQ(c.read().body, world->files.at("readme"));
  // The body is held back until the server has sent the interim 100, so this reply is not yet the
  // answer: the real one, 204, is read after the two announced bytes have been sent.
  r = c.request("POST /__alive HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  EXPECT_EQ(r.status, 100);
  ASSERT_TRUE(c.send("ok"));
  EXPECT_EQ(c.read().status, 204);
  EXPECT_FALSE(r.has("Connection"));

  // HTTP/1.0 closes unless asked to keep the connection; Connection: close is honoured.
  Client old(served->port);
  r = old.request("GET /notes.txt HTTP/1.0\r\n\r\n");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(old.closedByPeer());
  Client kept(served->port);
  r = kept.request("GET /notes.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(r.header("Connection"), "keep-alive");
  // A second request on the same connection is the real proof that it was kept; the header alone
  // would only be a promise.
  EXPECT_EQ(kept.get("/readme").status, 200);
  Client closing(served->port);
  r = closing.get("/notes.txt", "Connection: close\r\n");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(closing.closedByPeer());
}

// A client that leaves in the middle of a large file: the file is closed exactly once and the
// server goes on serving.
TEST(ServerDisconnect, ClientLeavesMidFile) {
  auto files = testing::sampleGame();
  // 48 MiB, so that the server is still sending when the client leaves after its first read; a
  // small file could already be wholly in the socket buffers.
  std::string big(48 << 20, '\0');
  // Marks the start of each 4096-byte block with the low eight bits of the block's number, so byte
  // 20480 holds 5. The marks repeat after 256 blocks, which is 1 MiB.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>(i >> 12);
  files["big.bin"] = big;
  auto world = testing::newWorld(files);
  auto closes = std::make_shared<std::atomic<int>>(0);
  // Wraps the world's handler to watch the source of each answer. Only sources with a descriptor
  // are counted; answers made from memory pass through unchanged. The world is captured by value
  // and so lives as long as the handler does.
  auto served = testing::serveWorld(world, [world, closes](const Request& req) {
    Answer a = (*world->h)(req);
    if (a.source && a.source->fd() >= 0) {
      // Count the releases of the answer's source: the file closes with the last reference.
      std::shared_ptr<const Source> inner = a.source;
      // A second shared_ptr on the same object with its own count: its deleter does not delete but
      // drops inner, which has kept the real source alive. It runs once, when the last copy held
      // for the answer goes. The lambda is mutable because reset changes the captured pointer.
      a.source = std::shared_ptr<const Source>(inner.get(), [inner, closes](const Source*) mutable {
        // Counted before the source is let go, so the test may see the count while the file is
        // still open. That is why the descriptors are waited for separately below.
        closes->fetch_add(1);
        inner.reset();
      });
    }
    return a;
  });
  // Reading the directory opens a descriptor that is counted as well. It is there in each call, so
  // it cancels out when two counts are compared.
  const auto fdCount = [] {
    return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), std::filesystem::directory_iterator{});
  };
  const auto before = fdCount();
  {
    Client c(served->port);
    ASSERT_TRUE(c.send("GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    char buf[4096];
    // Some bytes have arrived, so the server is in the middle of the answer when the client goes
    // away at the end of this block.
    ASSERT_GT(::recv(c.fd(), buf, sizeof buf, 0), 0);
    // Lingering switched on with a time of zero makes close drop what is unread and send a reset
    // instead of an orderly end, so the server's sending fails at once.
    struct linger lg{1, 0};  // leave with a reset
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  }
  const testing::Waited released = testing::waitUntil("the answer's source to be released", [&] { return closes->load() > 0; });
  EXPECT_TRUE(released) << released;
  EXPECT_EQ(closes->load(), 1);
  const testing::Waited closed = testing::waitUntil(
      "the descriptors to be closed", [&] { return fdCount() <= before; },
      [&] { return std::to_string(fdCount()) + " open, " + std::to_string(before) + " before"; });
  EXPECT_TRUE(closed) << closed;
  // The wait ended at "no more than before"; equality adds that none was closed too many, which
  // would mean that somebody else's descriptor had been hit.
  EXPECT_EQ(fdCount(), before);

  Client c(served->port);
  Reply r = c.get("/big.bin", "Range: bytes=1000000-1000099\r\n");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, big.substr(1000000, 100));
  r = c.get("/big.bin");
  EXPECT_EQ(r.body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a difference does not print two strings of 48 MiB; the
  // size is checked first to give a readable hint.
  EXPECT_TRUE(r.body == big);
  // One release for each of the three answers with the file: the one broken off, the range and the
  // whole.
  EXPECT_EQ(closes->load(), 3);
}

}  // namespace
}  // namespace tw
