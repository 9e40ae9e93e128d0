/*
 * Supplies the system's own flush, rename and write-back behind the replaceable call table, and a
 * folder flush that goes through whichever table it is given.
 */
#include "base/disk_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/unique_fd.h"

namespace tw {

const DiskCalls& DiskCalls::system() {
  static const DiskCalls calls{[](int fd, const std::string&, Flush how) { return flushToDisk(fd, how); },
                               [](const char* from, const char* to) { return std::rename(from, to); },
                               [](int fd, int64_t offset, int64_t length) { startWriteback(fd, offset, length); }};
  return calls;
}

int flushFolder(const std::string& folder, Flush how, const DiskCalls& calls) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errno;
  // The return value is computed before fd closes the folder, so closing cannot overwrite the
  // flush's errno.
  return calls.flush(fd.get(), folder, how) == 0 ? 0 : errno;
}

}  // namespace tw
