// How many threads the test process runs right now.
#pragma once

namespace tw::testing {

// The number of live threads of this process; -1 where the system does not list them
// (Linux lists them in /proc/self/task).
int threadCount();

}  // namespace tw::testing
