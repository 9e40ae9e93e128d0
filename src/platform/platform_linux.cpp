// Linux: players install the launcher from a Debian package; it is also built and tested here.
#include "platform/platform_linux.h"

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string_view>

#include "base/file_util.h"
#include "base/utf8.h"
#include "platform/baseline_source.h"
#include "platform/fatal_report.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace tw::platform {

namespace linux_pieces {

std::string dataDirFor(const std::string& xdgDataHome, const std::string& home) {
  if (!xdgDataHome.empty() && xdgDataHome.front() == '/') return joinPath(xdgDataHome, build::dataFolder);
  return joinPath(joinPath(home, ".local/share"), build::dataFolder);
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

namespace {

// The Latin-1 look-alike of a character that Latin-1 lacks; "?" when it has none.
std::string_view lookAlike(char32_t cp) {
  switch (cp) {
    case 0x0152: return "OE";
    case 0x0153: return "oe";
    case 0x2018: case 0x2019: case 0x201A: case 0x2032: return "'";
    case 0x201C: case 0x201D: case 0x201E: case 0x2033: return "\"";
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2212: return "-";
    case 0x2026: return "...";
    case 0x2009: case 0x200A: case 0x202F: case 0x2007: return " ";
    case 0x2039: return "<";
    case 0x203A: return ">";
    case 0x20AC: return "EUR";
    default: return "?";
  }
}

}  // namespace

std::string latin1(std::string_view utf8Text) {
  std::string out;
  out.reserve(utf8Text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8Text.data());
  const auto* end = p + utf8Text.size();
  while (p < end) {
    const utf8::Rune r = utf8::decode(p, end);
    if (!r.valid) {
      out += '?';
    } else if (r.cp > 0xFF) {
      out += lookAlike(r.cp);
    } else {
      out += static_cast<char>(r.cp);
    }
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
  // xmessage draws each byte as a Latin-1 character, whatever the locale: it gets the title and
  // the message in Latin-1, what Latin-1 lacks replaced, so that the player sees the message
  // even where it is the only dialog program. Its window stops growing at a part of the
  // screen's width and cuts longer lines: they are broken in advance.
  out.push_back({"xmessage", "-center", "-buttons", "OK", "-default", "OK", "-title", latin1(title),
                 wrapLines(latin1(message), xmessageColumns)});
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

std::string installedBaselineFolder() { return installedShareFolder(); }

std::vector<std::string> browsers() { return linux_pieces::browsersFor(environmentValue("TAMBLE_BROWSER")); }

bool desktopSession() { return !environmentValue("DISPLAY").empty() || !environmentValue("WAYLAND_DISPLAY").empty(); }

const char defaultBrowserCommand[] = "xdg-open";

Result<void> openDefaultBrowser(const std::string& url, int stderrFd) {
  return runProcess({defaultBrowserCommand, url}, stderrFd);
}

long long raiseDescriptorLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    struct rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  return static_cast<long long>(rl.rlim_cur);
}

}  // namespace tw::platform
