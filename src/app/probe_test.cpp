#include "app/probe.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <chrono>
#include <filesystem>

#include "app/copy_proof.h"
#include "app/user_key.h"
#include "base/build_info.h"
#include "testing/environment.h"
#include "testing/fault_server.h"
#include "testing/files.h"
#include "testing/loopback.h"

namespace tw {
namespace {

using namespace tw::testing;

// A user's key in a folder of its own.
struct Key {
  TempDir dir;
  UserKey key{dir.path()};
  std::string bytes() const { return *key.get(); }
};

// The challenge of a proof request's target "/__proof?c=CHALLENGE".
std::string challengeOf(const std::string& target) {
  const size_t at = target.find("?c=");
  return at == std::string::npos ? "" : target.substr(at + 3);
}

// A loopback program that answers the identity request with canned bytes: it reads the request
// head, writes `reply`, then closes, or with `hold` keeps the connection open, silent, until
// the end of the scope. A proof request, on a connection of its own, gets the proof of a copy
// of the user that holds `proofKey`; without one it stays unanswered.
class CannedServer {
 public:
  CannedServer(std::string reply, bool hold, std::string proofKey = "")
      : reply_(std::move(reply)), hold_(hold), proofKey_(std::move(proofKey)) {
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
    while (waitReadable(held_.fd())) {
      int c = ::accept(held_.fd(), nullptr, nullptr);
      if (c < 0) return;
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos && waitReadable(c)) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      const std::string target = head.size() > 4 ? head.substr(4, head.find(' ', 4) - 4) : "";
      if (target.starts_with(proofPath)) {
        if (!proofKey_.empty()) {
          const std::string body = proofAnswer(proofKey_, port(), std::string(32, 'a'), challengeOf(target));
          const std::string r = reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()), body);
          (void)!::write(c, r.data(), r.size());
        }
        ::close(c);
        continue;
      }
      if (!reply_.empty()) (void)!::write(c, reply_.data(), reply_.size());
      if (hold_) {
        pollfd p{stop_[0], POLLIN, 0};
        ::poll(&p, 1, -1);
      }
      ::close(c);
    }
  }
  static std::string reply(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; }

  LoopbackListener held_;
  std::string reply_;
  bool hold_;
  std::string proofKey_;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

std::string reply(const std::string& head, const std::string& body) { return head + "\r\n\r\n" + body; }

// The identity step: only a body of exactly the identity text counts (the copy behind it then
// gives a valid proof).
TEST(Probe, RecognisesOnlyTheIdentityText) {
  Key user;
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
    CannedServer server(c.reply, c.hold, user.bytes());
    EXPECT_EQ(ours(server.port(), user.key), c.want) << c.name;
  }
}

TEST(Probe, NothingListeningOrImpossiblePort) {
  int port;
  {
    LoopbackListener p;
    port = p.port();
  }  // closed again: nobody listens there now
  Key user;
  EXPECT_FALSE(ours(port, user.key));
  EXPECT_FALSE(ours(70000, user.key));
  EXPECT_FALSE(ours(-1, user.key));
}

TEST(Probe, NeverUsesAProxy) {
  Key user;
  // A proxy that would answer the identity and the proof for any request.
  CannedServer proxy(reply("HTTP/1.1 200 OK\r\nContent-Length: 18", build::identity), false, user.bytes());
  const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.port());
  ScopedEnv a("http_proxy", proxyUrl), b("HTTP_PROXY", proxyUrl), c("ALL_PROXY", proxyUrl), d("all_proxy", proxyUrl),
      e("NO_PROXY", nullptr), f("no_proxy", nullptr);
  CannedServer other(reply("HTTP/1.1 200 OK\r\nContent-Length: 5", "hello"), false, user.bytes());
  EXPECT_FALSE(ours(other.port(), user.key));
  CannedServer copy(reply("HTTP/1.1 200 OK\r\nContent-Length: 18", build::identity), false, user.bytes());
  EXPECT_TRUE(ours(copy.port(), user.key));
}

// A program that answers the identity text and then, at the proof endpoint, `proof` (given the
// challenge and its own port).
struct Claimant {
  std::function<FaultReply(const std::string& challenge, int port)> proof;
  FaultServer server{[this](const FaultRequest& r) {
    if (r.target == "/__tamblewick") return FaultServer::ok(build::identity);
    if (r.target.starts_with(std::string(proofPath) + "?")) return proof(challengeOf(r.target), server.port());
    return FaultServer::status("404 Not Found", "404 page not found\n");
  }};
  int port() const { return server.port(); }
};

// The identity text is public: after it, only a proof under this user's key, for this port and
// this challenge, makes a copy of the launcher ours.
TEST(Probe, TheIdentityTextAloneIsNotEnough) {
  Key user, otherUser;
  const std::string token(tokenDigits, '7');
  const std::string recordedChallenge(challengeDigits, '0');
  struct Case {
    const char* name;
    std::function<FaultReply(const std::string& challenge, int port)> proof;
    std::string wantToken;
    bool want;
  } cases[] = {
      {"a copy of this user's", [&](auto c, int p) { return FaultServer::ok(proofAnswer(user.bytes(), p, token, c)); },
       "", true},
      {"that very copy", [&](auto c, int p) { return FaultServer::ok(proofAnswer(user.bytes(), p, token, c)); }, token,
       true},
      {"another copy of this user's",
       [&](auto c, int p) { return FaultServer::ok(proofAnswer(user.bytes(), p, std::string(tokenDigits, '8'), c)); },
       token, false},
      {"no proof endpoint", [](auto, int) { return FaultServer::status("404 Not Found", "404 page not found\n"); }, "",
       false},
      {"another user's copy",
       [&](auto c, int p) { return FaultServer::ok(proofAnswer(otherUser.bytes(), p, token, c)); }, "", false},
      // A genuine copy's answer, passed on by a program on another port.
      {"relayed from another port",
       [&](auto c, int p) { return FaultServer::ok(proofAnswer(user.bytes(), p + 1, token, c)); }, "", false},
      {"an answer recorded earlier",
       [&](auto, int p) { return FaultServer::ok(proofAnswer(user.bytes(), p, token, recordedChallenge)); }, "", false},
      {"another challenge's answer",
       [&](auto c, int p) {
         std::string other = c;
         other[0] = other[0] == '0' ? '1' : '0';
         return FaultServer::ok(proofAnswer(user.bytes(), p, token, other));
       },
       "", false},
      {"the MAC in capitals",
       [&](auto c, int p) {
         std::string a = proofAnswer(user.bytes(), p, token, c);
         for (char& ch : a) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         return FaultServer::ok(a);
       },
       "", false},
      {"more after the answer",
       [&](auto c, int p) { return FaultServer::ok(proofAnswer(user.bytes(), p, token, c) + "x"); }, "", false},
      {"no line feed",
       [&](auto c, int p) {
         std::string a = proofAnswer(user.bytes(), p, token, c);
         a.pop_back();
         return FaultServer::ok(a);
       },
       "", false},
      {"the challenge echoed", [](auto c, int) { return FaultServer::ok(std::string(tokenDigits, '7') + " " + c + "\n"); },
       "", false},
      {"held past the limit",
       [&](auto c, int p) {
         FaultReply r = FaultServer::ok(proofAnswer(user.bytes(), p, token, c));
         r.hold = true;
         return r;
       },
       "", false},
  };
  for (const auto& c : cases) {
    Claimant claimant{c.proof};
    EXPECT_EQ(ours(claimant.port(), user.key, c.wantToken), c.want) << c.name;
    // Each probe sends a fresh challenge of 64 lowercase hexadecimal digits.
    std::vector<std::string> targets = claimant.server.targets();
    ASSERT_EQ(targets.size(), 2u) << c.name;
    EXPECT_EQ(targets[0], "/__tamblewick") << c.name;
    EXPECT_TRUE(isLowerHex(challengeOf(targets[1]), challengeDigits)) << c.name << ": " << targets[1];
  }
}

TEST(Probe, FreshChallengeEachTime) {
  Key user;
  Claimant claimant{[&](auto c, int p) { return FaultServer::ok(proofAnswer(user.bytes(), p, std::string(tokenDigits, '1'), c)); }};
  EXPECT_TRUE(ours(claimant.port(), user.key));
  EXPECT_TRUE(ours(claimant.port(), user.key));
  std::vector<std::string> targets = claimant.server.targets();
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_NE(targets[1], targets[3]);
}

// Without the user's key nothing is adopted, whatever answers.
TEST(Probe, NoKeyNoCopy) {
  Key user;
  TempDir t;
  writeFile(t / "folder-is-a-file", "x");
  UserKey unusable(t / "folder-is-a-file");
  ASSERT_FALSE(unusable.get().ok());
  Claimant claimant{[&](auto c, int p) { return FaultServer::ok(proofAnswer(user.bytes(), p, std::string(tokenDigits, '1'), c)); }};
  EXPECT_FALSE(ours(claimant.port(), unusable));
  EXPECT_TRUE(ours(claimant.port(), user.key));
}

// The copy that owns a data folder's content area, found through the address it recorded.
struct Owner {
  const Key& user;
  std::string token = std::string(tokenDigits, 'c');
  Claimant copy{[this](auto c, int p) { return FaultServer::ok(proofAnswer(user.bytes(), p, token, c)); }};
};

TEST(OwningCopy, TheRecordedCopyThatAnswersWithItsToken) {
  Key user;
  TempDir t;
  const std::string data = t / "data";
  AreaClaim first = claimArea(data);
  ASSERT_TRUE(first.owned());
  Owner owner{user};
  ASSERT_TRUE(recordOwner(data, {owner.copy.port(), owner.token}).ok());
  AreaClaim second = claimArea(data);
  EXPECT_EQ(second.holder, AreaClaim::Holder::other);
  EXPECT_EQ(owningCopy(data, second, user.key), owner.copy.port());

  // A record that another copy of this user's answers to (say the owner ended and its port went
  // to a copy on another data folder), or that another user's copy answers to: not that owner.
  Owner another{user, std::string(tokenDigits, 'd')};
  ASSERT_TRUE(recordOwner(data, {another.copy.port(), owner.token}).ok());
  EXPECT_EQ(owningCopy(data, second, user.key, std::chrono::milliseconds(300)), std::nullopt);
  Key otherUser;
  Owner foreign{otherUser, owner.token};
  ASSERT_TRUE(recordOwner(data, {foreign.copy.port(), owner.token}).ok());
  EXPECT_EQ(owningCopy(data, second, user.key, std::chrono::milliseconds(300)), std::nullopt);
  EXPECT_EQ(second.holder, AreaClaim::Holder::other);
}

// The address left by an owner of an earlier run, where a program that is no copy answers:
// each look of a second start probes it, which the test counts.
struct StaleOwner {
  FaultServer server{[](const FaultRequest&) { return FaultServer::status("404 Not Found"); }};
  explicit StaleOwner(const std::string& data) {
    EXPECT_TRUE(recordOwner(data, {server.port(), std::string(tokenDigits, 'b')}).ok());
  }
  // Two looks: the second start is waiting.
  void waitForTwoLooks() { EXPECT_TRUE(server.waitForRequests(2, std::chrono::seconds(60))) << "no second look"; }
};

// The owner records its address only once it serves: the second start waits for it.
TEST(OwningCopy, WaitsForAnOwnerThatIsStillStarting) {
  Key user;
  TempDir t;
  const std::string data = t / "data";
  AreaClaim first = claimArea(data);
  Owner owner{user};
  StaleOwner stale(data);
  AreaClaim second = claimArea(data);
  std::thread later([&] {
    stale.waitForTwoLooks();
    (void)recordOwner(data, {owner.copy.port(), owner.token});
  });
  EXPECT_EQ(owningCopy(data, second, user.key, std::chrono::seconds(60)), owner.copy.port());
  later.join();
}

// An owner that ends while the second start waits leaves the area to it.
TEST(OwningCopy, TheAreaPassesOnWhenItsOwnerEnds) {
  Key user;
  TempDir t;
  const std::string data = t / "data";
  AreaClaim first = claimArea(data);
  StaleOwner stale(data);
  AreaClaim second = claimArea(data);
  std::thread ending([&] {
    stale.waitForTwoLooks();
    first.lock.reset();
  });
  EXPECT_EQ(owningCopy(data, second, user.key, std::chrono::seconds(60)), std::nullopt);
  EXPECT_TRUE(second.owned());
  ending.join();
}

// Where no lock can be had, the recorded owner is looked at once; nobody is waited for.
TEST(OwningCopy, NoLockOneLook) {
  Key user;
  TempDir t;
  const std::string data = t / "data";
  std::filesystem::create_directories(data + "/content/lock");  // a folder is no lock
  AreaClaim claim = claimArea(data);
  ASSERT_EQ(claim.holder, AreaClaim::Holder::nobody);
  EXPECT_EQ(owningCopy(data, claim, user.key, std::chrono::hours(1)), std::nullopt);
  Owner owner{user};
  ASSERT_TRUE(recordOwner(data, {owner.copy.port(), owner.token}).ok());
  EXPECT_EQ(owningCopy(data, claim, user.key, std::chrono::hours(1)), owner.copy.port());
}

}  // namespace
}  // namespace tw
