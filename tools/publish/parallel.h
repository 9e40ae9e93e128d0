// A small fan-out over an index range for file work (hashing, copying).
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "base/error.h"

namespace tw {

// Calls fn(i) once for every i in [0, n), on up to `jobs` threads (the calling thread is one
// of them), and returns when every call has returned. Calls for different i run at the same
// time, so fn must only touch what belongs to its own index or is synchronised.
void forEachIndex(size_t n, int jobs, const std::function<void(size_t)>& fn);

// The number of files worked on at once when the user names none.
int defaultJobs();

}  // namespace tw
