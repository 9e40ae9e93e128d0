// The game window: an application-mode browser on the game's address, or the user's default
// browser, and the decision when the game is over. Runs on the main thread, which does
// nothing else meanwhile.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw {

class content;

// The window step's timing and browser list. The shipped values are the defaults; tests pass
// shorter times and their own candidates.
struct WindowSeam {
  // A browser process that lives this long after the start was the window's whole life.
  std::chrono::milliseconds shortestRun{6000};
  // The liveness watch ends after this many seconds without a ping...
  int64_t silenceSeconds = 300;
  // ...looking at the liveness clock this often.
  std::chrono::milliseconds lookEvery{5000};
  // The browser candidates in order; empty: the platform's list (platform::browsers()).
  std::function<std::vector<std::string>()> browsers;
};

// What openWindow gives: a wait for the browser process it started (empty when the default
// browser's command was used instead), and whether the window opened (the default browser's
// command may fail).
struct OpenedWindow {
  std::function<void()> wait;
  Result<void> opened;
};

// The nine browser arguments for the URL and the profile folder.
std::vector<std::string> browserArguments(const std::string& url, const std::string& profileDir);

// Starts the first of the candidates that exists and can be started, with the profile folder
// TAMBLE_DATA_DIR/profile (created 0755 when missing); when none starts, runs the default
// browser's command and waits for it.
OpenedWindow openWindow(const std::string& url, const std::vector<std::string>& candidates);
OpenedWindow openWindow(const std::string& url);  // with platform::browsers()

// Returns when the game is over. With `serveOnly`, prints the URL and waits for SIGINT;
// otherwise opens the window and, when the browser ended within the shortest run or the
// default browser was used, watches `lastAlive` (when given, in livenessSeconds()) until the
// pings stop. Ends the
// process through fail() when no window can be opened at all.
void runWindowWith(const std::string& url, bool serveOnly, std::atomic<int64_t>* lastAlive,
                   const WindowSeam& seam = {});

// The same with the content store's liveness clock; `store` is null on the window-only path.
void runWindow(const std::string& url, bool serveOnly, content* store);

// The serve-only ending: writes the URL and a line feed to standard output, flushed, then
// waits until SIGINT arrives. SIGINT must be blocked in every thread (blockInterrupt) before
// any thread starts; no other signal is touched.
void serveOnlyWait(const std::string& url);
void blockInterrupt();

}  // namespace tw
