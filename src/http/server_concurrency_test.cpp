// Promotion racing with many concurrent requests: every pending set is promoted exactly once,
// every answer is consistent with one set, and the status record follows.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sha256.h"
#include "testing/served_world.h"

namespace tw {
namespace {

using testing::Client;
using testing::Reply;

// The version number sits in the page text, so a reply shows which set its body came from.
std::string pageOf(int64_t v) { return "<html><body>version " + std::to_string(v) + "</body></html>"; }

TEST(Concurrency, PromotionRacesWithRequests) {
  auto files = testing::sampleGame();
  files["index.html"] = pageOf(3);
  auto world = testing::newWorld(files);
  auto served = testing::serveWorld(world);

  constexpr int kThreads = 12;
  constexpr int kRounds = 15;
  std::atomic<int> bad{0};
  // v runs from 4 to 18, starting one above the page's version 3, so each round stages a newer set
  // than the last.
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
          // Neighbouring threads ask for different files at the same moment: at i = 0, thread 0
          // fetches "/" while thread 1 sends a HEAD for "/game.js".
          const bool index = (i + t) % 2 == 0;
          Reply r = c.get(index ? (t % 3 == 0 ? "/" : "/index.html") : "/game.js", "", t % 4 == 1 ? "HEAD" : "GET");
          if (!r.ok || r.status != 200) {
            bad.fetch_add(1);
            continue;
          }
          // HEAD replies carry no body to take a version from, so for them only the status counts.
          if (index && !r.body.empty()) {
            // The body and the tag come from one and the same set.
            size_t at = r.body.find("version ");
            std::string ver = r.body.substr(at + 8, r.body.find('<', at) - at - 8);
            std::string raw = pageOf(std::stoll(ver));
            // The expected tag is recomputed from the version found in the body. The old or the
            // new set may answer during the race, but a body from one with the other's tag counts
            // as bad.
            if (r.header("ETag") != "\"" + sha256Hex(raw) + "-i\"") bad.fetch_add(1);
          }
        }
        EXPECT_EQ(c.get("/__update").status, 200);
      });
    }
    // The state is settled only once every client is done, so the checks below wait for all
    // twelve.
    for (auto& th : threads) th.join();
    EXPECT_EQ(world->store->loadPending(), nullptr);
    EXPECT_EQ(world->store->loadCur()->m->Version, v);
    auto snap = world->state->snapshot();
    EXPECT_EQ(snap.CurrentVersion, v);
    EXPECT_FALSE(snap.ContentReady);
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace tw
