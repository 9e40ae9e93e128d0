#include "platform/fatal_report.h"

#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace tw::platform {

void reportFatal(const std::string& message) {
  // Written before the dialog waits for the player, so that the terminal shows it at once.
  const std::string line = std::string(dialogTitle) + ": " + message + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

std::string withDetail(const std::string& french, const std::string& detail) {
  return french + "\nD\xC3\xA9tail technique : " + detail;
}

}  // namespace tw::platform
