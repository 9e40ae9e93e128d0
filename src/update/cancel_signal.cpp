/*
 * A one-way flag under a mutex, with a condition variable for sleeping waiters and a map of
 * callbacks for the others. BoundedSignal chains these: its own signal is cancelled by the
 * parent's callback or by a timer thread.
 */
#include "update/cancel_signal.h"

#include <system_error>
#include <utility>

namespace tw {

void CancelSignal::cancel() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cancelled_) return;
  cancelled_ = true;
  // Run under the lock so that a registration being destroyed waits for its wake-up to end.
  for (auto& [id, wake] : wakes_) wake();
  wakes_.clear();
  cv_.notify_all();
}

bool CancelSignal::cancelled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return cancelled_;
}

bool CancelSignal::waitFor(std::chrono::milliseconds d) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, d, [this] { return cancelled_; });
}

CancelSignal::Registration::Registration(const CancelSignal& s, std::function<void()> wake) : signal_(&s) {
  std::lock_guard<std::mutex> lock(s.mu_);
  // Checked under the lock cancel() takes, so a wake-up is either run here or stored for cancel(),
  // never missed between them. Here id_ stays 0, leaving the destructor nothing to erase.
  if (s.cancelled_) {
    wake();
    return;
  }
  id_ = s.nextId_++;
  s.wakes_.emplace(id_, std::move(wake));
}

CancelSignal::Registration::~Registration() {
  if (signal_ == nullptr || id_ == 0) return;
  std::lock_guard<std::mutex> lock(signal_->mu_);
  signal_->wakes_.erase(id_);
}

BoundedSignal::BoundedSignal(const CancelSignal& parent, std::chrono::milliseconds limit)
    : follow_(parent, [this] { signal.cancel(); }) {
  try {
    timer_ = std::thread([this, limit] {
      if (done_.waitFor(limit)) return;
      // Set before the cancel, so a waiter woken by it already reads expired() as true.
      expired_.store(true);
      signal.cancel();
    });
  } catch (const std::system_error&) {
    // No thread to spare: the parent alone bounds the step.
  }
}

BoundedSignal::~BoundedSignal() {
  // Must come before the join, which would otherwise last until the limit.
  done_.cancel();
  if (timer_.joinable()) timer_.join();
}

}  // namespace tw
