/*
 * Shares one atomic counter among the workers, so each index is handed out once; started threads
 * are joined before the normal return, because they use the counter and `task` by reference.
 */
#include "base/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <vector>

namespace tw {

void forEachIndex(size_t count, size_t workers, const std::function<void(size_t)>& task, const WorkerSetup& setup) {
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
  };
  const size_t all = std::min(count, std::max<size_t>(workers, 1));
  // With `count` 3 and `workers` 8, `all` is 3, so two threads start beside a working caller.
  const size_t started = setup.callerWorks && all > 0 ? all - 1 : all;
  std::vector<std::thread> threads;
  threads.reserve(started);
  try {
    while (threads.size() < started) threads.push_back(setup.start ? setup.start(work) : std::thread(work));
  } catch (const std::system_error& e) {
    if (setup.startFailed) setup.startFailed(e.code().message());
  }
  if (setup.callerWorks) work();
  for (auto& t : threads) t.join();
}

}  // namespace tw
