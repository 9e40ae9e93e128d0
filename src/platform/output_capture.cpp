/*
 * Carries a child's standard error through a pipe into a file and a string. start() makes the pipe
 * and gives its reading end to a detached drain() thread; the caller passes the writing end to a
 * child, then closes its own copy. drain() appends under the mutex until the pipe ends, then sets
 * ended, which collect() waits for. Both sides hold Shared, so either may finish first.
 */
#include "platform/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace tw::platform {

struct OutputCapture::Shared {
  std::mutex mu;  // guards text and ended
  std::condition_variable changed;
  std::string text;
  bool ended = false;
  // Used by the draining thread alone.
  UniqueFd file;
  size_t limit = 0;
};

namespace {

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void drain(const std::shared_ptr<OutputCapture::Shared>& s, UniqueFd read) {
  char buf[4096];
  size_t kept = 0;
  for (;;) {
    ssize_t n = ::read(read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // kept never exceeds limit, so the unsigned subtraction cannot wrap. With limit 100 and two
    // reads of 60 bytes, keep is 60, then 40, then 0 for every later read.
    const size_t keep = std::min(static_cast<size_t>(n), s->limit - kept);
    if (keep == 0) continue;
    kept += keep;
    // Written before the lock is taken, so a slow disk does not hold up collect().
    if (s->file) writeAll(s->file.get(), buf, keep);
    std::lock_guard<std::mutex> lock(s->mu);
    s->text.append(buf, keep);
  }
  // Closed before ended is set: a collect() that sees the end finds the file complete.
  s->file.reset();
  std::lock_guard<std::mutex> lock(s->mu);
  s->ended = true;
  s->changed.notify_all();
}

}  // namespace

Result<std::unique_ptr<OutputCapture>> OutputCapture::start(const std::string& file, bool truncate,
                                                            const std::string& title, size_t limit) {
  // pipe() and then close-on-exec, as macOS has no pipe2(); only the main thread starts
  // processes, so no child can slip in between.
  int fds[2];
  if (::pipe(fds) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  UniqueFd read(fds[0]), write(fds[1]);
  ::fcntl(read.get(), F_SETFD, FD_CLOEXEC);
  ::fcntl(write.get(), F_SETFD, FD_CLOEXEC);
  auto shared = std::make_shared<Shared>();
  shared->limit = limit;
  if (!file.empty()) {
    shared->file.reset(
        ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0644));
    // The title goes in before the thread exists, so it precedes the child's output, and it does
    // not count towards limit.
    if (shared->file && !title.empty()) {
      const std::string head = "== " + title + "\n";
      writeAll(shared->file.get(), head.data(), head.size());
    }
  }
  try {
    std::thread(drain, shared, std::move(read)).detach();
  } catch (const std::system_error& e) {
    return Error{std::string("thread: ") + e.what()};
  }
  return std::unique_ptr<OutputCapture>(new OutputCapture(std::move(shared), std::move(write)));
}

OutputCapture::~OutputCapture() = default;

std::string OutputCapture::collect(std::chrono::milliseconds grace) {
  std::unique_lock<std::mutex> lock(shared_->mu);
  // The predicate also covers an end reached before this wait. While this object's writing end is
  // open the pipe cannot end, and the whole grace passes.
  shared_->changed.wait_for(lock, grace, [this] { return shared_->ended; });
  return shared_->text;
}

}  // namespace tw::platform
