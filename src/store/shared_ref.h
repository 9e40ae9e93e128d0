// A shared reference that several threads load, store and exchange at once, each operation
// sequentially consistent. It stands in for an atomic shared_ptr: std::atomic<std::shared_ptr>
// is missing from Apple's libc++ and the free std::atomic_load/store functions on shared_ptr
// are deprecated since C++20, so a small mutex guards the pointer instead. The mutex is held
// only while the pointer is copied or swapped; a value let go by a store is released after
// the mutex, so no destructor runs under it.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tw {

template <class T>
class SharedRef {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard<std::mutex> lock(mu_);
    return ref_;
  }

  void store(std::shared_ptr<const T> v) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ref_.swap(v);
    }
    // v, now the previous value, is released here, outside the lock.
  }

  std::shared_ptr<const T> exchange(std::shared_ptr<const T> v) {
    std::lock_guard<std::mutex> lock(mu_);
    ref_.swap(v);
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const T> ref_;
};

}  // namespace tw
