// macOS: fsync leaves the bytes in the drive's cache, which a power cut loses in any order.
// F_FULLFSYNC empties that cache; F_BARRIERFSYNC only keeps the writes in order, which is all a
// file renamed after its bytes needs, at a fraction of the cost. A file system that refuses
// them (some network and FAT volumes) gets fsync.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/disk_calls.h"

namespace tw {

void startWriteback(int, int64_t, int64_t) {}

int flushToDisk(int fd, Flush how) {
  const int command = how == Flush::ordered ? F_BARRIERFSYNC : F_FULLFSYNC;
  int r = 0;
  while ((r = ::fcntl(fd, command)) != 0 && errno == EINTR) {
  }
  if (r == 0) return 0;
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return -1;
  }
  return 0;
}

}  // namespace tw
