// Work over an index range on a few threads: each thread takes the next index until none is
// left, so that no more than that many tasks run at a time and no thread is started or handed
// over per item. The one pool of the program: content updates' transfers, the check of a stored
// manifest's blobs and the publisher's file work all run on it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <thread>

namespace tw {

// Starts a thread running the given work. std::thread's own start by default; tests pass one
// that fails. A failure throws std::system_error, as std::thread does.
using StartThread = std::function<std::thread(std::function<void()>)>;

struct WorkerSetup {
  // The calling thread is one of the workers (then `workers` - 1 threads are started).
  bool callerWorks = true;
  StartThread start;  // std::thread's own when empty
  // Called once, with the reason, when a thread cannot be started. No further one is tried then;
  // the workers already running take every item (with none, no item runs).
  std::function<void(const std::string& reason)> startFailed;
};

// Calls task(i) once for every i below `count`, taken in order of i, on at most `workers`
// workers (at least one; fewer when fewer items), and returns when every call has returned.
// Calls for different i run at the same time, so `task` may only touch what belongs to its own
// index or is synchronised.
void forEachIndex(size_t count, size_t workers, const std::function<void(size_t)>& task,
                  const WorkerSetup& setup = {});

}  // namespace tw
