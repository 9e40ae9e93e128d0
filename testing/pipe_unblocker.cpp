#include "testing/pipe_unblocker.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

namespace tw::testing {

PipeUnblocker::PipeUnblocker(std::string path) : path_(std::move(path)) {
  thread_ = std::thread([this] {
    std::unique_lock<std::mutex> lock(mu_);
    if (cv_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; })) return;
    // Non-blocking: succeeds only while a reader has the pipe open, which is the case to end.
    int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  });
}

PipeUnblocker::~PipeUnblocker() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    done_ = true;
  }
  cv_.notify_one();
  thread_.join();
}

}  // namespace tw::testing
