/*
 * Counts this process's threads by listing /proc/self/task, and gives -1 where that listing cannot
 * be read.
 */
#include "testing/thread_count.h"

#include <filesystem>
#include <system_error>

namespace tw::testing {

int threadCount() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/proc/self/task", ec);
  if (ec) return -1;
  int n = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return -1;
    ++n;
  }
  return n;
}

}  // namespace tw::testing
