#include "platform/own_path.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/file_util.h"

namespace tw::platform {

namespace {

std::optional<std::string> currentDir() {
  std::vector<char> buf(PATH_MAX);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

struct ProcessStart {
  std::optional<std::string> dir = currentDir();
  std::string exe = executablePathAtStart();
};

// Read during static initialisation, before main() and before anything can change the
// working folder or move the program file (a launcher replacement renames it).
const ProcessStart processStart;

}  // namespace

const std::optional<std::string>& startDir() { return processStart.dir; }

OwnPath resolveOwnPath(const std::string& exe, const std::optional<std::string>& start) {
  if (exe.empty()) return {};
  OwnPath out{exe, true};
  if (exe.front() != '/') {
    if (!start) {
      out.ok = false;
    } else {
      std::string_view rel = exe;
      if (rel.size() > 2 && rel.substr(0, 2) == "./") rel.remove_prefix(2);
      out.path = *start + "/" + std::string(rel);
    }
  }
  if (char* real = ::realpath(out.path.c_str(), nullptr)) {
    out.path = cleanPath(real);
    std::free(real);
  }
  return out;
}

OwnPath ownPath() { return resolveOwnPath(processStart.exe, processStart.dir); }

}  // namespace tw::platform
