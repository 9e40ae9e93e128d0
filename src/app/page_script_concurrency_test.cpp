// Many threads at once on the index page's cache. Run under ThreadSanitizer too (label
// concurrency).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/page_script.h"

namespace tw {
namespace {

constexpr int threads = 8;
constexpr int rounds = 2000;

TEST(PageCacheConcurrency, OneCacheFromManyThreads) {
  PageCache cache;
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
        auto buf = cache.indexWithScript(page(k), keys[k]);
        ASSERT_TRUE(buf);
        ASSERT_EQ(*buf, want(k));
      }
    });
  }
  for (auto& th : pool) th.join();
}

}  // namespace
}  // namespace tw
