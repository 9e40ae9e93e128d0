// Linux: fsync puts the file's bytes and its metadata on stable storage, the drive's cache
// included; there is no cheaper call that only orders the writes.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/disk_calls.h"

namespace tw {

void startWriteback(int fd, int64_t offset, int64_t length) {
  (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

int flushToDisk(int fd, Flush) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace tw
