// macOS: the platform where players run the launcher.
#include "platform/platform_mac.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>

#include "base/file_util.h"
#include "platform/fatal_report.h"
#include "platform/platform.h"
#include "platform/process.h"

// The system's executable path as given at exec time (in libSystem). Declared weak so that
// this file also links where the system lacks it; the address is then null.
extern "C" int _NSGetExecutablePath(char* buf, uint32_t* bufsize) __attribute__((weak));

namespace tw::platform {

namespace mac_pieces {

std::string escapeScriptString(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

std::string dialogScript(const std::string& message) {
  return "display dialog \"" + escapeScriptString(message) +
         "\" with title \"" + escapeScriptString(build::dialogTitle) + "\" buttons {\"OK\"} default button \"OK\" with icon stop";
}

std::string dataDirFor(const std::string& home) {
  return joinPath(joinPath(joinPath(home, "Library"), "Application Support"), build::dataFolder);
}

std::vector<std::string> browsersFor(const std::string& home, const std::string& tambleBrowser) {
  std::vector<std::string> out;
  if (!tambleBrowser.empty()) out.push_back(tambleBrowser);
  const std::string userApps = joinPath(home, "Applications");
  for (const std::string& folder : {std::string("/Applications"), userApps}) {
    for (const char* name : {"Google Chrome", "Microsoft Edge", "Brave Browser", "Chromium"}) {
      std::string bundle = std::string(name) + ".app";
      out.push_back(joinPath(joinPath(joinPath(joinPath(folder, bundle), "Contents"), "MacOS"), name));
    }
  }
  return out;
}

}  // namespace mac_pieces

std::string executablePathAtStart() {
  if (_NSGetExecutablePath == nullptr) return {};
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);  // reports the size needed
  if (size == 0) return {};
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  return buf;
}

std::string defaultDataDir() { return mac_pieces::dataDirFor(environmentValue("HOME")); }

void fail(const std::string& message) {
  reportFatal(message);
  // Whether the dialog could be shown and how it ended changes nothing: the process ends.
  (void)runProcess({"osascript", "-e", mac_pieces::dialogScript(message)}, -1, {mac_pieces::dialogLocale});
  ::_exit(1);
}

std::string installedBaselineFolder() { return "../Resources"; }

std::vector<std::string> browsers() {
  return mac_pieces::browsersFor(environmentValue("HOME"), environmentValue("TAMBLE_BROWSER"));
}

bool desktopSession() { return true; }

const char defaultBrowserCommand[] = "open";

Result<void> openDefaultBrowser(const std::string& url, int stderrFd) {
  return runProcess({defaultBrowserCommand, url}, stderrFd);
}

long long raiseDescriptorLimit() {
  // macOS refuses a soft limit above OPEN_MAX (10240) even when the hard limit is unlimited.
#ifdef OPEN_MAX
  constexpr rlim_t ceiling = OPEN_MAX;
#else
  constexpr rlim_t ceiling = 10240;  // this file compiled elsewhere, for its tests
#endif
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const rlim_t target = std::min(rl.rlim_max, ceiling);
  if (rl.rlim_cur < target) {
    struct rlimit raised = rl;
    raised.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<long long>(rl.rlim_cur);
}

}  // namespace tw::platform
