// What differs between macOS (an app bundle) and Linux (a Debian package): players run the
// launcher on both. CMake compiles exactly one of platform_mac.cpp and platform_linux.cpp into
// the `platform` library; callers never test the platform themselves. Functions here are
// called from the main thread during start-up and the window step.
//
// The pieces that are the same everywhere have headers of their own: own_path.h (the
// resolution rules), baseline_source.h and process.h (child processes).
#pragma once

#include <string>
#include <vector>

#include "base/build_info.h"
#include "base/error.h"

namespace tw::platform {

// Title of the fatal-error dialog: the build's (build_info.h).
inline constexpr const char* dialogTitle = build::dialogTitle;

// The running program's path as the system gave it at process start, resolved as the
// install rules say (relative to the start folder, links resolved, cleaned). `ok` is false
// when steps 1 or 2 failed; `path` then holds the path as far as it was resolved.
struct OwnPath {
  std::string path;
  bool ok = false;
};
OwnPath ownPath();

// The default per-user data folder (not created here).
std::string defaultDataDir();

// Writes the message to standard error and to the run log (fatal_report.h), shows the
// fatal-error dialog with it, waits until it is dismissed, and ends the process with status 1
// at once: no clean-up, no thread is waited for, nothing is flushed. When no dialog can be
// shown, standard error and the log are where the message stays.
// Never returns.
[[noreturn]] void fail(const std::string& message);

// Where this platform's install puts the baseline game, relative to the program's folder: the
// app bundle's Resources folder on macOS, PREFIX/share/<id> beside PREFIX/bin on Linux (the
// build's id, build_info.h).
// The folder the player is told about when the game is not found (the search also looks in
// the other layouts' folders).
std::string installedBaselineFolder();

// Browser executables to try, in order: TAMBLE_BROWSER when set and not empty, then the
// platform's fixed list.
std::vector<std::string> browsers();

// Whether a browser window can be shown at all: on Linux a display (DISPLAY or WAYLAND_DISPLAY
// set and not empty), always on macOS.
bool desktopSession();

// The default browser's command, as a failure of it is named ("xdg-open", "open").
extern const char defaultBrowserCommand[];

// Hands the URL to the user's default browser through the platform's command and waits for
// that command. An error when it cannot be started or ends unsuccessfully. With `stderrFd`
// (not -1), the command's standard error goes there rather than to the null device.
Result<void> openDefaultBrowser(const std::string& url, int stderrFd = -1);

// Raises this process's soft limit on open descriptors to what the system allows: the hard
// limit (on macOS at most OPEN_MAX, which the system refuses to exceed). An app started from
// the Finder gets 256 and a Linux desktop session often 1,024, too few for a server that any
// local program may fill with idle connections. Gives the soft limit in force afterwards (0
// when it cannot be read). Start-up, before any thread opens files.
long long raiseDescriptorLimit();

// The program's path as the system reports it, read once before main() runs (see
// own_path.cpp); empty when the system gives none. Platform-specific.
std::string executablePathAtStart();

}  // namespace tw::platform
