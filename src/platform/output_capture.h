// The standard error of a child process, kept rather than thrown away: a pipe whose reading end
// a thread of its own drains into a file and into memory. Only the first `limit` bytes are kept;
// later ones are read and dropped, so that the file stays small and the child never blocks on a
// full pipe, however long it runs and however much it writes.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tw::platform {

class OutputCapture {
 public:
  // Opens `file` (truncated when `truncate`, else appended to; with a line "== `title`" first
  // when the title is not empty) and the pipe, and starts the draining thread. A file that
  // cannot be opened only loses the file: the text is kept in memory all the same. An error
  // when there is no pipe or no thread.
  static Result<std::unique_ptr<OutputCapture>> start(const std::string& file, bool truncate,
                                                      const std::string& title, size_t limit);
  ~OutputCapture();

  // The pipe's writing end, for the child's standard error (close-on-exec here; the child gets
  // a copy). Close it once the child has started, so that the pipe ends with the child.
  int writeEnd() const { return write_.get(); }
  void closeWriteEnd() { write_.reset(); }

  // What was kept, once the pipe has ended or `grace` has passed, whichever comes first (a
  // process that the child started may hold the pipe open long after the child ended).
  std::string collect(std::chrono::milliseconds grace);

  struct Shared;  // shared with the draining thread, which may outlive this object

 private:
  explicit OutputCapture(std::shared_ptr<Shared> shared, UniqueFd write)
      : shared_(std::move(shared)), write_(std::move(write)) {}
  std::shared_ptr<Shared> shared_;
  UniqueFd write_;
};

}  // namespace tw::platform
