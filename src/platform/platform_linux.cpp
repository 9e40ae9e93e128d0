// Linux: the platform where the launcher is built and tested.
#include "platform/platform_linux.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/file_util.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tw::platform {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

namespace linux_pieces {

std::string dataDirFor(const std::string& xdgDataHome, const std::string& home) {
  if (!xdgDataHome.empty() && xdgDataHome.front() == '/') return joinPath(xdgDataHome, "TamblewickVerdane");
  return joinPath(home, ".local/share/TamblewickVerdane");
}

std::vector<std::string> browsersFor(const std::string& tambleBrowser) {
  std::vector<std::string> out;
  if (!tambleBrowser.empty()) out.push_back(tambleBrowser);
  for (const char* p : {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/microsoft-edge",
                        "/usr/bin/brave-browser", "/usr/bin/chromium", "/usr/bin/chromium-browser",
                        "/snap/bin/chromium"})
    out.emplace_back(p);
  return out;
}

std::vector<std::vector<std::string>> dialogCommands(const std::string& title, const std::string& message) {
  return {
      {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + message},
      {"kdialog", "--title", title, "--error", message},
      {"xmessage", "-center", "-buttons", "OK", "-default", "OK", "-title", title, message},
  };
}

}  // namespace linux_pieces

std::string executablePathAtStart() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return {};
  std::string path(buf, static_cast<size_t>(n));
  constexpr std::string_view deleted = " (deleted)";
  if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
    path.resize(path.size() - deleted.size());
  return path;
}

std::string defaultDataDir() { return linux_pieces::dataDirFor(env("XDG_DATA_HOME"), env("HOME")); }

void fail(const std::string& message) {
  for (const auto& cmd : linux_pieces::dialogCommands(dialogTitle, message)) {
    auto path = lookPath(cmd[0]);
    if (!path) continue;
    auto pid = startProcess(*path, cmd);
    if (!pid) continue;
    (void)waitProcess(*pid);  // how the dialog ended changes nothing: the process ends
    ::_exit(1);
  }
  // No dialog program: the terminal, if any, is the last place the player may look.
  std::string line = std::string(dialogTitle) + ": " + message + "\n";
  size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::write(2, line.data() + off, line.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::_exit(1);
}

std::vector<std::string> browsers() { return linux_pieces::browsersFor(env("TAMBLE_BROWSER")); }

Result<void> openDefaultBrowser(const std::string& url) { return runProcess({"xdg-open", url}); }

}  // namespace tw::platform
