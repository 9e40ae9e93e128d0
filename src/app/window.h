// The game window: an application-mode browser on the game's address, or the user's default
// browser, and the decision when the game is over. Runs on the main thread, which does
// nothing else meanwhile.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/output_capture.h"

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
  // After a page said it was going away (closed, reloaded or left), the game is over when no
  // page pinged within this many seconds: a reloaded page pings at once, and every live page
  // at least every 4 s while it is shown.
  int64_t goneGraceSeconds = 8;
  // How often the watch beside a running browser looks (it also sees the browser's end).
  std::chrono::milliseconds lookWhileRunning{1000};
  // The browser candidates in order; empty: the platform's list (platform::browsers()).
  std::function<std::vector<std::string>()> browsers;
  // Called after each look of the liveness watch that found the page alive; empty: nothing.
  std::function<void()> looked;
  // A browser that has not asked for the game's page this long after its start opened no
  // window (watched only when the page's requests are counted).
  std::chrono::milliseconds pageWait{60000};
  // How long a browser that opened no window is given to end after SIGTERM, before SIGKILL.
  std::chrono::milliseconds stopGrace{2000};
};

// The signs of the game page that the window step watches, kept by the content store and
// written by the server's connection threads: the last ping and the last time a page said it was
// going away (0: never), in seconds of livenessSeconds(), and the count of requests for the index
// page. Any may be null: no liveness watch, no goodbyes, requests not counted. The watch stores
// `lastAlive` once when it starts.
struct PageSigns {
  std::atomic<int64_t>* lastAlive = nullptr;
  const std::atomic<int64_t>* lastGone = nullptr;
  const std::atomic<int64_t>* pageRequests = nullptr;
};

// What openWindow gives: a wait for the browser process it started (empty when the default
// browser's command was used instead), and whether the window opened (the default browser's
// command may fail). For a started browser also: which candidate it was, where a further
// search goes on, how the process ended (once `wait` returned) and its standard error.
struct OpenedWindow {
  std::function<void()> wait;
  pid_t pid = -1;  // the started browser's process, or -1
  Result<void> opened;
  std::string browser;
  size_t next = 0;
  std::shared_ptr<Result<void>> ended;
  std::shared_ptr<platform::OutputCapture> output;  // null when it could not be kept
};

// The ten browser arguments for the URL and the profile folder. The last, --class=<id>, gives the
// window the game's own X11 class (WM_CLASS), which the menu entry names: the window's instance
// name is Chromium's, the same for every game ("127.0.0.1__index.html"), and two games' windows
// must be told apart (other systems ignore it).
std::vector<std::string> browserArguments(const std::string& url, const std::string& profileDir);

// Starts the first of the candidates from index `from` on that exists and can be started, with
// the profile folder TAMBLE_DATA_DIR/profile (created 0755 when missing); when none starts,
// runs the default browser's command and waits for it. The started program's standard error
// (the default browser command's too) is kept, the first browserOutputLimit bytes of each, in
// TAMBLE_DATA_DIR/browser.log, which the search from index 0 begins afresh.
OpenedWindow openWindow(const std::string& url, const std::vector<std::string>& candidates, size_t from = 0);
OpenedWindow openWindow(const std::string& url);  // with platform::browsers()

inline constexpr size_t browserOutputLimit = 16 * 1024;

// The reason a browser gives on its standard error for not starting: its error lines
// ("[...:ERROR:...] text" gives "text"), else its last lines; at most three, on one line.
std::string browserReason(const std::string& output);


// Returns when the game is over. With `serveOnly`, prints the URL and waits for SIGINT;
// otherwise opens the window. A browser process that ends within the shortest run having
// failed (a status other than 0, or a signal) opened no window: the next candidate is tried,
// then the default browser. One that ends within the shortest run with status 0 handed the
// window to a browser already running: as when the default browser was used, the page's signs
// (when the liveness clock is given) are watched until the pings stop or a page said goodbye
// and none pinged since. While a browser runs, the same watch runs beside the wait once the page
// was asked for: a browser that keeps running without a window (as on macOS) does not keep the
// game alive.
//
// When the page's requests are counted, a browser (or the default browser's command) after
// whose start the index page was not asked for within the page wait opened no window either:
// a browser still running then is stopped (SIGTERM, SIGKILL after the grace), and the next
// candidate is tried. Once the page was asked for, the rules above decide alone.
//
// Before any browser starts, a profile folder that cannot be written ends the process through
// fail() with unusableFolderMessage: a browser given such a folder would silently use another
// profile, where the game's saved progress would land and never be found again.
//
// Ends the process through fail() when no window can be opened at all: what to do, in French,
// the game's address, then each browser tried with its failure's text and reason.
void runWindowWith(const std::string& url, bool serveOnly, PageSigns signs, const WindowSeam& seam = {});
// The same with the liveness clock alone (or none: the window-only path).
void runWindowWith(const std::string& url, bool serveOnly, std::atomic<int64_t>* lastAlive,
                   const WindowSeam& seam = {});

// The same with the content store's signs; `store` is null on the window-only path.
void runWindow(const std::string& url, bool serveOnly, content* store);

// Whether the browser profile folder (created 0755 with its missing parents first) can be
// written: none when it can; else the innermost folder that cannot be, and the errno of the
// attempt. Writes and removes a small file in the folder it tries.
struct UnusableFolder {
  std::string folder;
  int err = 0;
};
std::optional<UnusableFolder> unusableProfile(const std::string& profileDir);

// The fatal message for that folder: in French which folder and why, and what to do; then the
// system's text.
std::string unusableFolderMessage(const UnusableFolder& u);

// The fatal message when no browser showed the game: what to do first (in French: do not run
// as administrator, start from a desktop session, or install a Chromium-family browser; when a
// browser started but showed nothing, open the address by hand), the game's address, then the
// technical detail, one line per browser tried.
std::string noWindowMessage(const std::vector<std::string>& failures, const std::string& url, bool asRoot,
                            bool desktop, bool someStarted);

// The serve-only ending: writes the URL and a line feed to standard output, flushed, then
// waits until SIGINT arrives. SIGINT must be blocked in every thread (blockInterrupt) before
// any thread starts; no other signal is touched.
void serveOnlyWait(const std::string& url);
void blockInterrupt();

}  // namespace tw
