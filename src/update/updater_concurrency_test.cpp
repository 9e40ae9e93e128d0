// Checks racing each other and /__check-style triggers, while other threads read the status
// record: checks never overlap, a check that finds another running changes nothing, and the
// record ends consistent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/fault_server.h"
#include "testing/update_world.h"

namespace tw {
namespace {

using namespace tw::testing;

UpdaterOptions quick() {
  UpdaterOptions o;
  o.proxy = ProxySettings{};
  return o;
}

TEST(CheckConcurrency, ASecondCheckDuringARunningOneReturnsAtOnce) {
  UpdateWorld w;
  SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"a.js", "a"}});
  FaultReply held = FaultServer::ok(site.manifest());
  held.hold = true;
  site.put("/updates/manifest.json", held);
  FaultServer s(site.handler());
  w.start({s.base()}, quick());

  Result<void> first = Error{"not run"};
  std::thread t([&] { first = w.up->Check(w.ctx); });
  ASSERT_TRUE(s.waitForRequests(1));
  const updateSnapshot during = w.state->snapshot();
  EXPECT_EQ(during.State, UpdatePhase::checking);
  // Another check, as /__check starts it: no error, no request, no status change.
  EXPECT_TRUE(w.up->Check(w.ctx));
  EXPECT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(toJson(w.state->snapshot()), toJson(during));
  s.release();
  t.join();
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(w.state->snapshot().State, UpdatePhase::uptodate);
  EXPECT_EQ(w.pendingVersion(), 2);
}

TEST(CheckConcurrency, TriggersRacingTheLoopNeverOverlap) {
  UpdateWorld w;
  std::vector<GameFile> files = {{"index.html", "<p>v2</p>"}};
  for (int i = 0; i < 12; ++i) files.push_back({"f" + std::to_string(i), std::string(2000 + i, 'f')});
  SiteFiles site = w.release(2, files);
  std::atomic<int> inManifest{0}, maxInManifest{0};
  FaultServer s([&, h = site.handler()](const FaultRequest& r) {
    const bool m = r.target == "/updates/manifest.json";
    if (m) {
      int now = ++inManifest;
      int prev = maxInManifest.load();
      while (now > prev && !maxInManifest.compare_exchange_weak(prev, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    FaultReply rep = h(r);
    if (m) --inManifest;
    return rep;
  });
  UpdaterOptions o = quick();
  o.firstCheck = std::chrono::milliseconds(1);
  o.interval = std::chrono::milliseconds(1);
  w.start({s.base()}, o);
  w.state->trigger = [&] { (void)w.up->Check(w.ctx); };

  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  threads.emplace_back([&] { w.up->Run(w.ctx); });
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!stop) w.state->trigger();
    });
    threads.emplace_back([&] {
      while (!stop) {
        updateSnapshot snap = w.state->snapshot();
        if (snap.State != UpdatePhase::downloading) {
          EXPECT_EQ(snap.Progress, 0) << snap.State;
        }
        if (snap.State != UpdatePhase::error) {
          EXPECT_EQ(snap.Error, "");
        }
        EXPECT_GE(snap.Progress, 0);
        EXPECT_LE(snap.Progress, 1);
      }
    });
  }
  ASSERT_TRUE(s.waitForRequests(40));
  stop = true;
  w.ctx.cancel();
  for (auto& t : threads) t.join();
  EXPECT_EQ(maxInManifest.load(), 1);
  EXPECT_EQ(w.pendingVersion(), 2);
  // Each file was fetched once: later checks found everything in place.
  EXPECT_EQ(playTargets(s).size(), files.size());
  const updateSnapshot end = w.state->snapshot();
  EXPECT_TRUE(end.ContentReady);
  EXPECT_EQ(end.Progress, 0);
}

// Index-page loads promote whatever is pending, as fast as they can, while checks stage newer
// sets whose files are all present already. Staging is one step with respect to promotion: after
// each check the record says contentReady exactly when a set is pending, so a reload can always
// clear the notice, and a pending set is always newer than the served one.
TEST(CheckConcurrency, StagingIsOneStepWithRespectToPromotion) {
  UpdateWorld w;
  std::mutex siteMu;  // guards site
  SiteFiles site;
  FaultServer s([&](const FaultRequest& r) {
    std::lock_guard<std::mutex> lock(siteMu);
    return site.handler()(r);
  });
  w.start({s.base()}, quick());
  int promotedDuringCheck = 0;
  for (int64_t v = 2; v < 200; ++v) {
    {
      std::lock_guard<std::mutex> lock(siteMu);
      site = w.release(v, {{"index.html", "<p>v1</p>"}});  // the baseline's file: nothing to fetch
    }
    std::atomic<bool> stop{false};
    std::atomic<int> promotions{0};
    std::thread loads([&] {
      while (!stop) {
        if (w.store->promote([&](const active& next) { w.state->promoted(next.m->Version); })) ++promotions;
      }
    });
    auto r = w.up->Check(w.ctx);
    stop = true;
    loads.join();
    ASSERT_TRUE(r) << r.error().text;
    promotedDuringCheck += promotions.load();
    auto pending = w.store->loadPending();
    const updateSnapshot snap = w.state->snapshot();
    ASSERT_EQ(snap.ContentReady, pending != nullptr) << "version " << v;
    ASSERT_EQ(snap.ContentVersion, v);
    if (pending) {
      EXPECT_GT(pending->m->Version, w.store->loadCur()->m->Version);
    } else {
      EXPECT_EQ(snap.CurrentVersion, v);
    }
  }
  EXPECT_GT(promotedDuringCheck, 0);
}

}  // namespace
}  // namespace tw
