// Many threads at once on the store's shared references, its page cache and the status holder.
// Run under ThreadSanitizer too (label concurrency).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#include "store/content.h"
#include "store/page_script.h"
#include "store/update_state.h"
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
  updateState state(1);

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
      state.promoted(next.m->Version);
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
  EXPECT_EQ(state.snapshot().CurrentVersion, last);
  ASSERT_FALSE(promoted.empty());
  EXPECT_EQ(promoted.back(), last);
  EXPECT_TRUE(std::adjacent_find(promoted.begin(), promoted.end(), std::greater_equal<int64_t>()) == promoted.end())
      << "a set was promoted twice or out of order";
}

TEST(StoreConcurrency, PageCacheFromManyThreads) {
  testing::TempDir tmp;
  testing::writeFile(tmp / "game/index.html", "<body>x</body>");
  auto store = newContent(tmp / "data", DirView(tmp / "game"),
                          testing::makeManifest(1, {{"index.html", "<body>x</body>"}}), "");
  const std::string keys[3] = {std::string(64, 'a'), std::string(64, 'b'), std::string(64, 'c')};
  auto page = [&](int k) { return "<html><body>page " + std::to_string(k) + "</body></html>"; };
  auto want = [&](int k) {
    return "<html><body>page " + std::to_string(k) + std::string(pageScript) + "</body></html>";
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        // Mostly one key, sometimes another, as promotions change the index page.
        int k = (i % 50 == t) ? (t % 3) : 0;
        auto buf = store->indexWithScript(page(k), keys[k]);
        ASSERT_TRUE(buf);
        ASSERT_EQ(*buf, want(k));
      }
    });
  }
  for (auto& th : pool) th.join();
}

TEST(StoreConcurrency, StatusHolderSnapshotsAreWhole) {
  updateState st(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  // Writers keep the fields in step with each other: every snapshot must see them so.
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        int64_t v = t * rounds + i;
        st.set([v](updateSnapshot& r) {
          r.State = "downloading";
          r.ContentVersion = v;
          r.ContentName = "v" + std::to_string(v);
          r.Notes.assign(static_cast<size_t>(v % 12), "note " + std::to_string(v));
          r.Progress = static_cast<double>(v % 100) / 100;
        });
        if (i % 10 == 0) st.promoted(v);
      }
    });
  }
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      while (!stop) {
        updateSnapshot s = st.snapshot();
        if (s.ContentVersion == 0) continue;
        EXPECT_EQ(s.ContentName, "v" + std::to_string(s.ContentVersion));
        EXPECT_EQ(s.Notes.size(), static_cast<size_t>(s.ContentVersion % 12));
        for (const auto& n : s.Notes) EXPECT_EQ(n, "note " + std::to_string(s.ContentVersion));
        std::string json = toJson(s);
        EXPECT_EQ(json.back(), '\n');
      }
    });
  }
  for (int t = 0; t < 4; ++t) pool[static_cast<size_t>(t)].join();
  stop = true;
  for (size_t t = 4; t < pool.size(); ++t) pool[t].join();
}

// Changes made by many threads reach the observer one at a time and in the order in which
// they were made, each exactly once.
TEST(StoreConcurrency, ObserverHearsChangesInTheirOrder) {
  updateState st(0);
  std::vector<int64_t> heard;  // the observer runs one call at a time
  std::atomic<int> inside{0};
  st.observer = [&](const updateSnapshot& r) {
    EXPECT_EQ(inside.fetch_add(1), 0);
    heard.push_back(r.CurrentVersion);
    inside.fetch_sub(1);
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < rounds / 4; ++i) {
        st.set([](updateSnapshot& r) { r.CurrentVersion += 1; });
        st.set([](updateSnapshot& r) { r.Progress += 1; });  // not told
      }
    });
  }
  for (auto& th : pool) th.join();
  ASSERT_EQ(heard.size(), static_cast<size_t>(threads * (rounds / 4)));
  for (size_t i = 0; i < heard.size(); ++i) ASSERT_EQ(heard[i], static_cast<int64_t>(i + 1));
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
