// Linux: players install the launcher from a Debian package; it is also built and tested here.
#include "platform/platform_linux.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/file_util.h"
#include "base/utf8.h"
#include "platform/fatal_report.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tw::platform {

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

std::optional<std::string> latin1(std::string_view utf8Text) {
  std::string out;
  out.reserve(utf8Text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8Text.data());
  const auto* end = p + utf8Text.size();
  while (p < end) {
    const utf8::Rune r = utf8::decode(p, end);
    if (!r.valid || r.cp > 0xFF) return std::nullopt;
    out += static_cast<char>(r.cp);
    p += r.len;
  }
  return out;
}

std::string wrapLines(std::string_view text, size_t width) {
  std::string out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Break at the last space that keeps the piece within the width; a word longer than the
    // width is cut where the width ends.
    while (line.size() > width) {
      size_t cut = line.rfind(' ', width);
      if (cut == std::string_view::npos || cut == 0) {
        out.append(line.substr(0, width));
        line.remove_prefix(width);
      } else {
        out.append(line.substr(0, cut));
        line.remove_prefix(cut + 1);
      }
      out += '\n';
    }
    out.append(line);
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::vector<std::vector<std::string>> dialogCommands(const std::string& title, const std::string& message) {
  std::vector<std::vector<std::string>> out = {
      {"zenity", "--error", "--no-markup", "--title=" + title, "--text=" + message},
      {"kdialog", "--title", title, "--error", message},
  };
  // xmessage draws each byte as a Latin-1 character, whatever the locale: it gets the message
  // in Latin-1, and is left out when the message holds a character that Latin-1 lacks. Its
  // window stops growing at a part of the screen's width and cuts longer lines: they are
  // broken in advance.
  auto t = latin1(title), m = latin1(message);
  if (t && m)
    out.push_back({"xmessage", "-center", "-buttons", "OK", "-default", "OK", "-title", *t,
                   wrapLines(*m, xmessageColumns)});
  return out;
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

std::string defaultDataDir() {
  return linux_pieces::dataDirFor(environmentValue("XDG_DATA_HOME"), environmentValue("HOME"));
}

void fail(const std::string& message) {
  reportFatal(message);
  for (const auto& cmd : linux_pieces::dialogCommands(dialogTitle, message)) {
    auto path = lookPath(cmd[0]);
    if (!path) continue;
    auto pid = startProcess(*path, cmd);
    if (!pid) continue;
    (void)waitProcess(*pid);  // how the dialog ended changes nothing: the process ends
    break;
  }
  ::_exit(1);
}

std::vector<std::string> browsers() { return linux_pieces::browsersFor(environmentValue("TAMBLE_BROWSER")); }

Result<void> openDefaultBrowser(const std::string& url, int stderrFd) {
  return runProcess({"xdg-open", url}, stderrFd);
}

}  // namespace tw::platform
