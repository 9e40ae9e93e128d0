// Small synchronisation pieces for the content update: a counting semaphore (Apple's libc++
// lacks a dependable std::counting_semaphore) and a count of unfinished tasks that can be
// waited on. Any thread.
#pragma once

#include <condition_variable>
#include <mutex>

namespace tw {

class Semaphore {
 public:
  explicit Semaphore(int slots) : free_(slots) {}
  void acquire() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    ++free_;
    cv_.notify_one();
  }

 private:
  std::mutex mu_;  // guards free_
  std::condition_variable cv_;
  int free_;
};

class WaitGroup {
 public:
  void add(int n) {
    std::lock_guard<std::mutex> lock(mu_);
    count_ += n;
  }
  // Notifies under the lock, so a waiter that returns and destroys the group never races it.
  void done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;  // guards count_
  std::condition_variable cv_;
  int count_ = 0;
};

}  // namespace tw
