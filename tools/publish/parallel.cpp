/*
 * Shares an index range among threads through one atomic counter, so a slow item holds up only the
 * thread working on it.
 */
#include "tools/publish/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tw {

void forEachIndex(size_t n, int jobs, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  // The caller takes one share itself: n = 3 with jobs = 8 starts 2 threads, and n = 0 starts
  // none.
  size_t extra = std::min(n, static_cast<size_t>(std::max(jobs, 1))) - (n > 0 ? 1 : 0);
  std::vector<std::thread> threads;
  threads.reserve(extra);
  for (size_t t = 0; t < extra; ++t) threads.emplace_back(worker);
  worker();
  for (auto& t : threads) t.join();
}

int defaultJobs() {
  unsigned hw = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hw, 2u, 8u));
}

}  // namespace tw
