// Many threads at once on the store's shared references and its files.
// Run under ThreadSanitizer too (label concurrency).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#include "store/content.h"
#include "testing/files.h"
#include "testing/signed_manifests.h"

namespace tw {
namespace {

constexpr int threads = 8;
constexpr int rounds = 2000;

// One writer stages sets 2..N as the updater does; the others promote as the index page does
// and serve from cur. Each staged set is promoted at most once, promotions (and what they
// record) go only forward, no reader ever sees cur go back, and the last set staged ends up
// served.
TEST(StoreConcurrency, PromotionHandsEachPendingSetToOneTakerAndGoesOnlyForward) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "game/index.html", "<body>v1</body>");
  auto baseM = testing::makeManifest(1, {{"index.html", "<body>v1</body>"}});
  auto store = newContent(tmp / "data", DirView(tmp / "game"), baseM, "");

  constexpr int64_t last = 400;
  std::atomic<bool> done{false};
  int64_t lastPromoted = 1;     // written by `promoted` only, under the store's promotion lock
  std::vector<int64_t> promoted;  // the same
  std::vector<std::thread> pool;
  pool.emplace_back([&] {
    for (int64_t v = 2; v <= last; ++v) {
      store->stage(newActive(testing::makeManifest(v, {{"index.html", "<body>v</body>"}})), nullptr);
      std::this_thread::yield();
    }
    done = true;
  });
  auto promote = [&] {
    return store->promote([&](const active& next) {
      EXPECT_GT(next.m->Version, lastPromoted) << "a promotion went back";
      lastPromoted = next.m->Version;
      promoted.push_back(next.m->Version);
    });
  };
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      int64_t seen = 0;
      while (!done || store->loadPending()) {
        if (auto set = promote()) {
          EXPECT_GE(set->m->Version, seen);
        }
        auto cur = store->loadCur();
        ASSERT_TRUE(cur);
        EXPECT_EQ(cur->byPath.count("index.html"), 1u);
        EXPECT_GE(cur->m->Version, seen) << "cur went back";
        seen = cur->m->Version;
        (void)store->lastAlive.load();
        store->lastAlive.store(seen);
      }
    });
  }
  for (auto& th : pool) th.join();
  (void)promote();
  EXPECT_FALSE(store->loadPending());
  EXPECT_EQ(store->loadCur()->m->Version, last);
  ASSERT_FALSE(promoted.empty());
  EXPECT_EQ(promoted.back(), last);
  EXPECT_TRUE(std::adjacent_find(promoted.begin(), promoted.end(), std::greater_equal<int64_t>()) == promoted.end())
      << "a set was promoted twice or out of order";
}

TEST(StoreConcurrency, OpenAndHaveFromManyThreads) {
  testing::TempDir tmp;
  std::vector<testing::GameFile> files = {{"index.html", "<body>x</body>"}, {"a.js", "aaaa"}, {"b/c.css", "cc"}};
  for (const auto& f : files) testing::writeFile(tmp / ("game/" + f.p), f.data);
  auto store = newContent(tmp / "data", DirView(tmp / "game"), testing::makeManifest(1, files), "");
  // a.js also as a blob.
  testing::writeFile(store->blobPath(files[1].entry().H), files[1].data);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < rounds / 4; ++i) {
        auto cur = store->loadCur();
        for (const auto& f : files) {
          std::optional<OpenFile> o = store->open(*cur, f.p);
          ASSERT_TRUE(o) << f.p;
          EXPECT_EQ(testing::readAll(o->fd.get()), f.data);
          auto e = f.entry();
          EXPECT_TRUE(store->have(e.P, e.H, e.S));
        }
      }
    });
  }
  for (auto& th : pool) th.join();
}

// A large cached manifest is checked on several threads: every blob must still count.
TEST(StoreConcurrency, LargeCachedManifestCheckedInSlices) {
  testing::TempDir tmp;
  testing::TestKey key;
  const std::string data = tmp / "data";
  testing::writeFile(tmp / "game/index.html", "<body>v1</body>");
  auto baseM = testing::makeManifest(1, {{"index.html", "<body>v1</body>"}});
  std::vector<FileEntry> entries;
  std::vector<std::string> blobs;
  for (int i = 0; i < 3000; ++i) {
    testing::GameFile f{i == 0 ? "index.html" : "f/" + std::to_string(i) + ".txt", "bytes " + std::to_string(i)};
    entries.push_back(f.entry());
    blobs.push_back(data + "/content/files/" + entries.back().H);
    testing::writeFile(blobs.back(), f.data);
  }
  std::string json = testing::manifestJson(2, entries);
  testing::writeFile(data + "/content/manifest.json", json);
  testing::writeFile(data + "/content/manifest.json.sig", key.sign(json));

  auto served = [&] { return newContent(data, DirView(tmp / "game"), baseM, key.pub())->loadCur()->m->Version; };
  EXPECT_EQ(served(), 2);
  // One blob missing anywhere (first, middle, last): the whole set is refused. Each refusal
  // also makes gc delete every blob the baseline does not name, so they are written again.
  for (size_t gone : {size_t{1}, size_t{1500}, size_t{2999}}) {
    SCOPED_TRACE(gone);
    for (size_t i = 0; i < blobs.size(); ++i) {
      testing::writeFile(blobs[i], "bytes " + std::to_string(i));
    }
    std::filesystem::remove(blobs[gone]);
    EXPECT_EQ(served(), 1);
  }
}

}  // namespace
}  // namespace tw
