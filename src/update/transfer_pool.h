// A content update's transfer threads: a few threads of their own, each taking the next file
// until none is left, so that no more than that many transfers run at a time and no thread is
// started or handed over per file.
#pragma once

#include <cstddef>
#include <functional>
#include <thread>

#include "base/error.h"

namespace tw {

// Starts a thread running the given work. std::thread's own start by default; tests pass one
// that fails. A failure throws std::system_error, as std::thread does.
using StartThread = std::function<std::thread(std::function<void()>)>;

// Runs task(i) once for every i below `count`, in order of i, on at most `workers` threads
// (fewer when fewer items), and returns when every task has ended. A failed task does not stop
// the others. The result is the first failure in time: a task's error, or "cannot start a
// transfer: REASON" when a thread could not be started (no further one is tried then; the
// threads already running still take every item). Runs on the caller's thread; `task` runs on
// the workers, any number at once.
Result<void> runOnWorkers(size_t count, size_t workers, const std::function<Result<void>(size_t)>& task,
                          const StartThread& start = {});

}  // namespace tw
