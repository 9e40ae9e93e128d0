/*
 * Hands out indices from one shared atomic counter to a bounded set of threads, joins them, and
 * returns the earliest recorded failure, or success when there was none.
 */
#include "update/transfer_pool.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace tw {

namespace {

// The first failure in time among the workers. Any thread.
class FirstError {
 public:
  void add(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_) first_ = std::move(e);
  }
  Result<void> result() {
    std::lock_guard<std::mutex> lock(mu_);
    if (first_) return *first_;
    return {};
  }

 private:
  std::mutex mu_;  // guards first_
  std::optional<Error> first_;
};

}  // namespace

Result<void> runOnWorkers(size_t count, size_t workers, const std::function<Result<void>(size_t)>& task,
                          const StartThread& start) {
  std::atomic<size_t> next{0};
  FirstError failure;
  auto work = [&] {
    // Each increment claims a different index: with count 3 and two workers, the draws of 3 and 4
    // end the loops.
    for (size_t i = next++; i < count; i = next++) {
      if (auto r = task(i); !r) failure.add(r.error());
    }
  };
  std::vector<std::thread> threads;
  // With room reserved, push_back cannot throw from a reallocation while started threads are
  // unjoined.
  threads.reserve(std::min(count, workers));
  try {
    while (threads.size() < std::min(count, workers)) threads.push_back(start ? start(work) : std::thread(work));
  } catch (const std::system_error& e) {
    failure.add(Error{"cannot start a transfer: " + e.code().message()});
  }
  // The workers hold next, failure and task by reference, so they must end before this returns.
  for (auto& t : threads) t.join();
  return failure.result();
}

}  // namespace tw
