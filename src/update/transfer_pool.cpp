#include "update/transfer_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace tw {

Result<void> runOnWorkers(size_t count, size_t workers, const std::function<Result<void>(size_t)>& task,
                          const StartThread& start) {
  std::atomic<size_t> next{0};
  std::mutex mu;  // guards first
  std::optional<Error> first;
  auto fail = [&](Error e) {
    std::lock_guard<std::mutex> lock(mu);
    if (!first) first = std::move(e);
  };
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      if (auto r = task(i); !r) fail(r.error());
    }
  };

  std::vector<std::thread> threads;
  threads.reserve(std::min(count, workers));
  while (threads.size() < std::min(count, workers)) {
    try {
      threads.push_back(start ? start(work) : std::thread(work));
    } catch (const std::system_error& e) {
      fail(Error{std::string("cannot start a transfer: ") + e.code().message()});
      break;
    }
  }
  for (auto& t : threads) t.join();
  if (first) return *first;
  return {};
}

}  // namespace tw
