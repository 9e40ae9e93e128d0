#include "app/window.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/run_log.h"
#include "app/run_report.h"
#include "base/file_util.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "store/content.h"

namespace tw {

std::vector<std::string> browserArguments(const std::string& url, const std::string& profileDir) {
  return {
      "--app=" + url,
      "--user-data-dir=" + profileDir,
      "--window-size=1280,780",
      "--no-first-run",
      "--no-default-browser-check",
      "--autoplay-policy=no-user-gesture-required",
      "--disable-features=Translate",
      "--disable-session-crashed-bubble",
      "--overscroll-history-navigation=0",
  };
}

OpenedWindow openWindow(const std::string& url) { return openWindow(url, platform::browsers()); }

namespace {

std::string dataDirFromEnv() {
  const char* dataDir = std::getenv("TAMBLE_DATA_DIR");
  return dataDir ? dataDir : "";
}

// Keeps a child's standard error in the data folder's browser.log; null when no pipe could be
// made (the child's standard error then goes to the null device, as it always did).
std::shared_ptr<platform::OutputCapture> keepOutput(bool fresh, const std::string& title) {
  auto capture =
      platform::OutputCapture::start(joinPath(dataDirFromEnv(), "browser.log"), fresh, title, browserOutputLimit);
  if (!capture) return nullptr;
  return std::move(*capture);
}

std::string seconds(std::chrono::steady_clock::duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f s", std::chrono::duration<double>(d).count());
  return buf;
}

// How long a browser that ended is given to let go of its standard error: a process it
// started may hold the pipe long after it ended.
constexpr std::chrono::milliseconds outputGrace{1000};

}  // namespace

OpenedWindow openWindow(const std::string& url, const std::vector<std::string>& candidates, size_t from) {
  const std::string profile = joinPath(dataDirFromEnv(), "profile");
  (void)makeDirs(profile);  // a failure is ignored: the browser gets the path all the same
  const std::vector<std::string> args = browserArguments(url, profile);
  bool fresh = from == 0;  // the first start of a search begins the output file afresh
  for (size_t i = from; i < candidates.size(); ++i) {
    const std::string& candidate = candidates[i];
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    std::vector<std::string> argv = {candidate};
    argv.insert(argv.end(), args.begin(), args.end());
    std::shared_ptr<platform::OutputCapture> output = keepOutput(fresh, candidate);
    auto pid = platform::startProcess(candidate, argv, output ? output->writeEnd() : -1);
    if (output) output->closeWriteEnd();
    if (!pid) continue;
    fresh = false;
    logLine("window: started " + candidate);
    const pid_t started = *pid;
    auto ended = std::make_shared<Result<void>>();
    OpenedWindow w;
    w.wait = [started, ended] { *ended = platform::waitProcess(started); };
    w.browser = candidate;
    w.next = i + 1;
    w.ended = std::move(ended);
    w.output = std::move(output);
    return w;
  }
  std::shared_ptr<platform::OutputCapture> output = keepOutput(fresh, "default browser");
  Result<void> opened = platform::openDefaultBrowser(url, output ? output->writeEnd() : -1);
  if (output) output->closeWriteEnd();
  if (!opened && output) {
    // The command's own words, when it said why.
    std::string reason = browserReason(output->collect(outputGrace));
    if (!reason.empty()) opened = Error{opened.error().text + ": " + reason};
  }
  logLine(opened ? "window: handed to the default browser"
                 : "window: the default browser failed: " + opened.error().text);
  OpenedWindow w;
  w.opened = std::move(opened);
  return w;
}

std::string browserReason(const std::string& output) {
  std::vector<std::string> errors, lines;
  size_t i = 0;
  while (i < output.size()) {
    size_t nl = output.find('\n', i);
    std::string line = output.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    i = nl == std::string::npos ? output.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
    if (line.empty()) continue;
    // Chromium's log lines: "[pid:tid:time:ERROR:file.cc(12)] text".
    size_t close = line.find("] ");
    if (line.front() == '[' && close != std::string::npos) {
      const std::string head = line.substr(0, close);
      if (head.find(":ERROR:") != std::string::npos || head.find(":FATAL:") != std::string::npos)
        errors.push_back(line.substr(close + 2));
      continue;
    }
    lines.push_back(line);
  }
  const std::vector<std::string>& chosen = errors.empty() ? lines : errors;
  std::string out;
  for (size_t k = chosen.size() > 3 ? chosen.size() - 3 : 0; k < chosen.size(); ++k) {
    if (!out.empty()) out += ' ';
    out += chosen[k];
  }
  if (out.size() > 1000) out = out.substr(0, 997) + "...";
  return out;
}

namespace {

// Why the page's signs say the game is over, or empty while they do not: a page said goodbye
// and none pinged since (within the grace), or no ping came for `silenceSeconds` after one
// that came later than `since`.
std::string pageOver(const PageSigns& signs, int64_t since, const WindowSeam& seam) {
  const int64_t now = livenessSeconds();
  const int64_t alive = signs.alive.load();
  const int64_t gone = signs.gone.load();
  if (gone > 0 && gone >= alive && now - gone >= seam.goneGraceSeconds)
    return "the page went away " + std::to_string(now - gone) + " s ago and no page pinged since";
  if (alive > since && now - alive >= seam.silenceSeconds)
    return "no sign of the page for " + std::to_string(seam.silenceSeconds) + " s";
  return "";
}

// The liveness watch: returns once the page's signs say the game is over.
void watchPings(const PageSigns& signs, const WindowSeam& seam) {
  // The silence is counted afresh from now, whatever the earlier pings were, on the liveness
  // clock: time the computer spent asleep is no silence of the page.
  const int64_t start = livenessSeconds();
  signs.alive.store(start);
  std::string over;
  // Every silence counts here, whatever stands in the clock.
  while ((over = pageOver(signs, std::numeric_limits<int64_t>::min(), seam)).empty()) {
    if (seam.looked) seam.looked();
    std::this_thread::sleep_for(seam.lookEvery);
  }
  logLine("window: " + over + ": the game is over");
}

// The browser's wait, run on a thread of its own so that the page's signs are watched beside
// it. Gives true when the browser ended, false when the signs said the game is over first (the
// browser then keeps running; the thread waits for it until the process ends).
bool waitBesideWatch(const OpenedWindow& w, const PageSigns* signs, const WindowSeam& seam) {
  struct Ended {
    std::mutex mu;  // guards done
    std::condition_variable cv;
    bool done = false;
  };
  auto ended = std::make_shared<Ended>();
  try {
    std::thread([wait = w.wait, ended] {
      wait();
      std::lock_guard<std::mutex> lock(ended->mu);
      ended->done = true;
      ended->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    w.wait();  // no thread to spare: the browser's end alone tells
    return true;
  }
  const int64_t since = livenessSeconds();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(ended->mu);
      if (ended->cv.wait_for(lock, seam.lookWhileRunning, [&] { return ended->done; })) return true;
    }
    if (signs == nullptr) continue;
    if (const std::string over = pageOver(*signs, since, seam); !over.empty()) {
      logLine("window: " + w.browser + " runs on, but " + over + ": the game is over");
      return false;
    }
  }
}

}  // namespace

void runWindowWith(const std::string& url, bool serveOnly, const PageSigns* signs, const WindowSeam& seam) {
  if (serveOnly) {
    serveOnlyWait(url);
    return;
  }
  const std::vector<std::string> candidates = seam.browsers ? seam.browsers() : platform::browsers();
  // The first browser's run counts from the start of the window step, each later one's from
  // its own start.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::string> failures;  // the browsers that opened no window, and why
  size_t from = 0;
  for (;;) {
    OpenedWindow w = openWindow(url, candidates, from);
    if (!w.opened) {
      failures.push_back(w.opened.error().text);
      std::string text;
      for (const auto& f : failures) text += (text.empty() ? "" : "\n") + f;
      fatal(text);
    }
    if (!w.wait) break;  // the default browser has the window: only the pings tell its end
    if (!waitBesideWatch(w, signs, seam)) return;
    const auto ran = std::chrono::steady_clock::now() - start;
    if (ran >= seam.shortestRun) {
      logLine("window: " + w.browser + " ended after " + seconds(ran) + ": the game is over");
      return;
    }
    if (w.ended->ok()) {
      logLine("window: " + w.browser + " ended after " + seconds(ran) +
              " with status 0: it handed the window to a browser already running");
      break;
    }
    // Ended at once, having failed: it opened no window. Its own words say why.
    std::string failure = w.browser + ": " + w.ended->error().text;
    if (w.output) {
      std::string reason = browserReason(w.output->collect(outputGrace));
      if (!reason.empty()) failure += ": " + reason;
    }
    logLine("window: " + failure);
    failures.push_back(std::move(failure));
    from = w.next;
    start = std::chrono::steady_clock::now();
  }
  if (signs == nullptr) return;
  watchPings(*signs, seam);
}

void runWindow(const std::string& url, bool serveOnly, content* store) {
  if (store == nullptr) return runWindowWith(url, serveOnly, nullptr);
  const PageSigns signs{store->lastAlive, store->lastGone};
  runWindowWith(url, serveOnly, &signs);
}

void blockInterrupt() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void serveOnlyWait(const std::string& url) {
  std::fputs((url + "\n").c_str(), stdout);
  std::fflush(stdout);
  blockInterrupt();  // already blocked by start-up; harmless when so
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  int sig = 0;
  while (sigwait(&set, &sig) != 0 || sig != SIGINT) {
  }
}

}  // namespace tw
