// The cancellation signal: made once by start-up, cancelled once when the game window's run
// ends, and watched by the updater's loop, its checks and every transfer. Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace tw {

class CancelSignal {
 public:
  CancelSignal() = default;
  CancelSignal(const CancelSignal&) = delete;
  CancelSignal& operator=(const CancelSignal&) = delete;

  // Cancels for good: wakes every waiter and runs every registered wake-up once. Further
  // calls do nothing.
  void cancel();
  bool cancelled() const;
  // Waits until the signal is cancelled or `d` has passed; true when cancelled.
  bool waitFor(std::chrono::milliseconds d) const;

  // A wake-up run once by cancel() (at once when already cancelled), on the cancelling
  // thread, for a transfer that waits in a poll of its own. It must not wait or call back
  // into the signal. Removed by the registration's destruction, after which it never runs.
  class Registration {
   public:
    Registration() = default;
    Registration(const CancelSignal& s, std::function<void()> wake);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    const CancelSignal* signal_ = nullptr;
    uint64_t id_ = 0;
  };

 private:
  mutable std::mutex mu_;  // guards every field below
  mutable std::condition_variable cv_;
  bool cancelled_ = false;
  mutable uint64_t nextId_ = 1;
  mutable std::map<uint64_t, std::function<void()>> wakes_;
};

// A signal that is cancelled with `parent` and also once `limit` has passed: the bound of a
// whole step made of many requests. A timer thread of its own waits for the limit; when no
// thread can be started the step is bounded by its parent alone. Made and destroyed by one
// thread; `signal` is watched from any.
class BoundedSignal {
 public:
  BoundedSignal(const CancelSignal& parent, std::chrono::milliseconds limit);
  ~BoundedSignal();  // ends the timer and waits for it
  BoundedSignal(const BoundedSignal&) = delete;
  BoundedSignal& operator=(const BoundedSignal&) = delete;

  CancelSignal signal;
  // Whether the limit cancelled `signal` (not the parent).
  bool expired() const { return expired_.load(); }

 private:
  CancelSignal done_;  // cancelled by the destructor: ends the timer's wait
  std::atomic<bool> expired_{false};
  CancelSignal::Registration follow_;  // the parent's cancellation, passed on
  std::thread timer_;
};

}  // namespace tw
