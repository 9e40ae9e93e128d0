// Promotion racing with many concurrent requests: every pending set is promoted exactly once,
// every answer is consistent with one set, and the status record follows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sha256.h"
#include "testing/served_world.h"
#include "testing/signed_manifests.h"

namespace tw {
namespace {

using testing::Client;
using testing::Reply;

std::string pageOf(int64_t v) { return "<html><body>version " + std::to_string(v) + "</body></html>"; }

TEST(Concurrency, PromotionRacesWithRequests) {
  auto files = testing::sampleGame();
  files["index.html"] = pageOf(3);
  auto world = testing::newWorld(files);
  auto served = testing::serveWorld(world);

  constexpr int kThreads = 12;
  constexpr int kRounds = 15;
  std::atomic<int> bad{0};
  for (int64_t v = 4; v < 4 + kRounds; ++v) {
    auto next = files;
    next["index.html"] = pageOf(v);
    next["game.js"] = "v" + std::to_string(v);
    world->store->storePending(world->stageSet(v, next));
    world->state->set([](updateSnapshot& s) { s.ContentReady = true; });

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Client c(served->port);
        for (int i = 0; i < 6; ++i) {
          const bool index = (i + t) % 2 == 0;
          Reply r = c.get(index ? (t % 3 == 0 ? "/" : "/index.html") : "/game.js", "", t % 4 == 1 ? "HEAD" : "GET");
          if (!r.ok || r.status != 200) {
            bad.fetch_add(1);
            continue;
          }
          if (index && !r.body.empty()) {
            // The body and the tag come from one and the same set.
            size_t at = r.body.find("version ");
            std::string ver = r.body.substr(at + 8, r.body.find('<', at) - at - 8);
            std::string raw = pageOf(std::stoll(ver));
            if (r.header("ETag") != indexTag(sha256Hex(raw))) bad.fetch_add(1);
          }
        }
        EXPECT_EQ(c.get("/__update").status, 200);
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(world->store->loadPending(), nullptr);
    EXPECT_EQ(world->store->loadCur()->m->Version, v);
    auto snap = world->state->snapshot();
    EXPECT_EQ(snap.CurrentVersion, v);
    EXPECT_FALSE(snap.ContentReady);
  }
  EXPECT_EQ(bad.load(), 0);
}

// A stager racing many index-page loads: promotion is one step, so the served version (and
// the one the status record reports) never goes back, and the last staged set ends up served.
TEST(Concurrency, ServedVersionNeverGoesBack) {
  auto world = testing::newWorld(testing::sampleGame());
  constexpr int64_t kFirst = 4;
  constexpr int64_t kLast = 20000;
  constexpr int kLoaders = 24;
  std::vector<std::shared_ptr<const active>> sets;
  for (int64_t v = kFirst; v <= kLast; ++v) sets.push_back(newActive(testing::manifestOf(v, world->files)));

  Request index;
  index.method(boost::beast::http::verb::get);
  index.target("/index.html");
  index.set(boost::beast::http::field::host, "127.0.0.1");

  std::atomic<bool> staging{true};
  std::atomic<int> wentBack{0};
  std::atomic<int> badAnswers{0};
  // The served version and the recorded one, as one thread last saw them: neither may go back.
  struct Versions {
    int64_t served = 0, recorded = 0;
  };
  auto look = [&](Versions& last) {
    const Versions now{world->store->loadCur()->m->Version, world->state->snapshot().CurrentVersion};
    if (now.served < last.served || now.recorded < last.recorded) wentBack.fetch_add(1);
    last = now;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kLoaders; ++t) {
    threads.emplace_back([&] {
      Versions last;
      while (staging.load()) {
        if ((*world->h)(index).status != 200) badAnswers.fetch_add(1);
        look(last);
      }
    });
  }
  // A watcher that only looks, as often as it can.
  threads.emplace_back([&] {
    Versions last;
    while (staging.load()) look(last);
  });
  threads.emplace_back([&] {
    for (const auto& set : sets) {
      world->store->storePending(set);
      std::this_thread::yield();
    }
    staging.store(false);
  });
  for (auto& th : threads) th.join();

  // The next load promotes what is still pending; nothing staged is lost.
  EXPECT_EQ((*world->h)(index).status, 200u);
  EXPECT_EQ(wentBack.load(), 0);
  EXPECT_EQ(badAnswers.load(), 0);
  EXPECT_EQ(world->store->loadCur()->m->Version, kLast);
  EXPECT_EQ(world->state->snapshot().CurrentVersion, kLast);
}

}  // namespace
}  // namespace tw
