// For tests of readers that must not block on a named pipe: after a generous wait, opens the
// pipe for writing and closes it again, so that a reader stuck in its open sees the end of the
// data and returns (and its test fails on the result) instead of hanging the suite.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace tw::testing {

class PipeUnblocker {
 public:
  explicit PipeUnblocker(std::string path);
  ~PipeUnblocker();  // stops waiting at once
  PipeUnblocker(const PipeUnblocker&) = delete;
  PipeUnblocker& operator=(const PipeUnblocker&) = delete;

 private:
  std::string path_;
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tw::testing
