// Many threads at once on the status holder. Run under ThreadSanitizer too (label concurrency).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "update/update_state.h"

namespace tw {
namespace {

constexpr int threads = 8;
constexpr int rounds = 2000;

TEST(UpdateStateConcurrency, SnapshotsAreWhole) {
  updateState st(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  // Writers keep the fields in step with each other: every snapshot must see them so.
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        int64_t v = t * rounds + i;
        st.set([v](updateSnapshot& r) {
          r.State = UpdatePhase::downloading;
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
TEST(UpdateStateConcurrency, ObserverHearsChangesInTheirOrder) {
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

}  // namespace
}  // namespace tw
