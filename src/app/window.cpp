#include "app/window.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/run_log.h"
#include "app/run_report.h"
#include "base/build_info.h"
#include "base/file_util.h"
#include "platform/fatal_report.h"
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
      "--class=" + std::string(build::appId),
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
    w.pid = started;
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
  const int64_t alive = signs.lastAlive->load();
  const int64_t gone = signs.lastGone != nullptr ? signs.lastGone->load() : 0;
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
  signs.lastAlive->store(start);
  std::string over;
  // Every silence counts here, whatever stands in the clock.
  while ((over = pageOver(signs, std::numeric_limits<int64_t>::min(), seam)).empty()) {
    if (seam.looked) seam.looked();
    std::this_thread::sleep_for(seam.lookEvery);
  }
  logLine("window: " + over + ": the game is over");
}

using Clock = std::chrono::steady_clock;

// How often the count of page requests is looked at while a browser runs.
constexpr std::chrono::milliseconds pageLook{50};

// The end of a started browser, waited for on a thread of its own so that the main thread can
// watch the page meanwhile. The thread is detached and shares its state: a browser that keeps
// running once the game is over (as on macOS, without its window) is left to it, and the
// process ends without waiting for it.
class BrowserEnd {
 public:
  explicit BrowserEnd(std::function<void()> wait) : state_(std::make_shared<State>()) {
    try {
      std::thread([state = state_, wait] {
        wait();
        state->markEnded();
      }).detach();
    } catch (const std::system_error&) {
      wait();  // no thread to spare: the browser's end alone tells
      state_->markEnded();
    }
  }

  // Whether the process has ended by `until`.
  bool endedBy(Clock::time_point until) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return state_->cv.wait_until(lock, until, [this] { return state_->ended; });
  }
  void wait() {
    std::unique_lock<std::mutex> lock(state_->mu);
    state_->cv.wait(lock, [this] { return state_->ended; });
  }

 private:
  struct State {
    std::mutex mu;  // guards ended
    std::condition_variable cv;
    bool ended = false;
    void markEnded() {
      std::lock_guard<std::mutex> lock(mu);
      ended = true;
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_;
};

// Whether the index page was asked for since the count stood at `before`; always true when
// the requests are not counted.
bool pageAsked(const PageSigns& signs, int64_t before) {
  return signs.pageRequests == nullptr || signs.pageRequests->load() != before;
}

// Waits until the page is asked for or `deadline` passes; whether it was.
bool awaitPage(const PageSigns& signs, int64_t before, Clock::time_point deadline) {
  while (!pageAsked(signs, before)) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pageLook);
  }
  return true;
}

enum class Awaited { ended, noPage, gameOver };

// Waits for the started browser `name` to end. noPage: the page's requests being counted, none
// came by `deadline` and the browser still runs. gameOver: once the page was asked for, the
// page's signs said the game is over while the browser runs on (a browser that keeps running
// without its window, as on macOS, does not keep the game alive).
Awaited awaitBrowser(BrowserEnd& end, const std::string& name, const PageSigns& signs, int64_t before,
                     Clock::time_point deadline, const WindowSeam& seam) {
  while (!pageAsked(signs, before)) {
    const auto now = Clock::now();
    if (now >= deadline) return Awaited::noPage;
    if (end.endedBy(std::min(deadline, now + pageLook))) return Awaited::ended;
  }
  const int64_t since = livenessSeconds();
  for (;;) {
    if (end.endedBy(Clock::now() + seam.lookWhileRunning)) return Awaited::ended;
    if (signs.lastAlive == nullptr) continue;
    if (const std::string over = pageOver(signs, since, seam); !over.empty()) {
      logLine("window: " + name + " runs on, but " + over + ": the game is over");
      return Awaited::gameOver;
    }
  }
}

// A browser that opened no window and still runs: asked to end, then made to.
void stopBrowser(pid_t pid, BrowserEnd& end, const WindowSeam& seam) {
  ::kill(pid, SIGTERM);
  if (end.endedBy(Clock::now() + seam.stopGrace)) return;
  ::kill(pid, SIGKILL);
  end.wait();
}

std::string noPageText(const WindowSeam& seam) { return "no page asked for within " + seconds(seam.pageWait); }

}  // namespace

namespace {

// 0 when a small file can be made, written and removed in the folder; else the errno.
int writeCheck(const std::string& folder) {
  const std::string path = folder + "/.write-check-" + std::to_string(::getpid());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return errno;
  int err = ::write(fd.get(), "x", 1) == 1 ? 0 : errno;
  if (!fd.close(path) && err == 0) err = EIO;
  ::unlink(path.c_str());
  return err;
}

}  // namespace

std::optional<UnusableFolder> unusableProfile(const std::string& profileDir) {
  (void)makeDirs(profileDir);  // a failure shows below, with the folder that caused it
  int err = writeCheck(profileDir);
  if (err == 0) return std::nullopt;
  // A folder that could not be made: the nearest folder above it that refuses a file is named.
  std::string folder = profileDir;
  while (err == ENOENT && folder != "." && folder != "/") {
    const std::string parent = cleanPath(folder + "/..");
    const int parentErr = writeCheck(parent);
    if (parentErr == 0) break;
    folder = parent;
    err = parentErr;
  }
  return UnusableFolder{folder, err};
}

std::string unusableFolderMessage(const UnusableFolder& u) {
  const char* why = "le système le refuse";
  const char* todo = "Vérifiez ce dossier";
  switch (u.err) {
    case EACCES:
    case EPERM: why = "accès refusé"; todo = "Rendez ce dossier modifiable par votre compte"; break;
    case EROFS: why = "le disque est en lecture seule"; todo = "Rendez ce disque modifiable"; break;
    case ENOSPC:
    case EDQUOT: why = "le disque est plein"; todo = "Libérez de l'espace disque"; break;
    case ENOTDIR:
    case EEXIST: why = "un fichier porte ce nom"; todo = "Déplacez ou supprimez ce fichier"; break;
    default: break;
  }
  return platform::withDetail(std::string("Le jeu ne peut pas garder votre progression : le dossier « ") + u.folder +
                                  " » ne peut pas être modifié (" + why + "). " + todo + ", puis relancez le jeu.",
                              pathError(u.folder, u.err).text);
}

std::string noWindowMessage(const std::vector<std::string>& failures, const std::string& url, bool asRoot,
                            bool desktop, bool someStarted) {
  std::string text;
  if (asRoot) {
    text = "Le jeu ne peut pas s'ouvrir : les navigateurs refusent de s'ouvrir pour l'administrateur (root). "
           "Lancez le jeu depuis votre compte habituel, sans sudo.";
  } else if (!desktop) {
    text = "Le jeu ne peut pas s'ouvrir : aucun écran n'est disponible. Lancez le jeu depuis une session de "
           "bureau.";
  } else if (someStarted) {
    text = "Le navigateur n'a pas montré le jeu. Ouvrez l'adresse ci-dessous à la main, ou installez un "
           "navigateur de la famille Chromium (Google Chrome, Chromium, Microsoft Edge ou Brave), puis relancez le jeu.";
  } else {
    text = "Le jeu a besoin d'un navigateur de la famille Chromium : installez Google Chrome, Chromium, Microsoft Edge "
           "ou Brave, puis relancez le jeu.";
  }
  text += "\nTant que ce message reste ouvert, le jeu peut être ouvert à la main à l'adresse " + url;
  std::string detail;
  for (const auto& f : failures) detail += (detail.empty() ? "" : "\n") + f;
  return platform::withDetail(text, detail);
}

void runWindowWith(const std::string& url, bool serveOnly, PageSigns signs, const WindowSeam& seam) {
  if (serveOnly) {
    serveOnlyWait(url);
    return;
  }
  if (auto unusable = unusableProfile(joinPath(dataDirFromEnv(), "profile"))) {
    fatal(unusableFolderMessage(*unusable));
  }
  const std::vector<std::string> candidates = seam.browsers ? seam.browsers() : platform::browsers();
  std::vector<std::string> failures;  // the browsers that opened no window, and why
  bool someStarted = false;           // one of them started, but showed no page
  auto noWindow = [&](std::string failure) {
    logLine("window: " + failure);
    failures.push_back(std::move(failure));
  };
  auto giveUp = [&] {
    fatal(noWindowMessage(failures, url, ::geteuid() == 0, platform::desktopSession(), someStarted));
  };
  // The first browser's run counts from the start of the window step, each later one's from
  // its own start.
  auto start = Clock::now();
  size_t from = 0;
  for (;;) {
    const int64_t before = signs.pageRequests ? signs.pageRequests->load() : 0;
    OpenedWindow w = openWindow(url, candidates, from);
    const std::string defaultBrowser = std::string("default browser (") + platform::defaultBrowserCommand + ")";
    if (!w.opened) {
      failures.push_back(defaultBrowser + ": " + w.opened.error().text);
      giveUp();
    }
    if (!w.wait) {
      // The default browser has the window: only the pings tell its end, once it asked for the page.
      if (awaitPage(signs, before, start + seam.pageWait)) break;
      someStarted = true;
      noWindow(defaultBrowser + ": " + noPageText(seam));
      giveUp();
    }
    BrowserEnd end(std::move(w.wait));
    const Awaited awaited = awaitBrowser(end, w.browser, signs, before, start + seam.pageWait, seam);
    if (awaited == Awaited::gameOver) return;  // the browser runs on without the game's page
    if (awaited == Awaited::noPage) {
      // Started, and still shows nothing: no window, and the next candidate gets the profile.
      stopBrowser(w.pid, end, seam);
      someStarted = true;
      noWindow(w.browser + ": " + noPageText(seam));
      from = w.next;
      start = Clock::now();
      continue;
    }
    const auto ran = Clock::now() - start;
    const bool shown = pageAsked(signs, before);
    if (ran >= seam.shortestRun && shown) {
      logLine("window: " + w.browser + " ended after " + seconds(ran) + ": the game is over");
      return;
    }
    if (w.ended->ok() && ran < seam.shortestRun) {
      if (shown || awaitPage(signs, before, start + seam.pageWait)) {
        logLine("window: " + w.browser + " ended after " + seconds(ran) +
                " with status 0: it handed the window to a browser already running");
        break;
      }
      someStarted = true;
      noWindow(w.browser + ": handed the window on, but " + noPageText(seam));
    } else {
      // Ended having failed, or without asking for the page: it opened no window. Its own
      // words say why.
      std::string failure = w.browser + ": " + (w.ended->ok() ? std::string("exit status 0") : w.ended->error().text);
      if (ran >= seam.shortestRun) {
        someStarted = true;
        failure += " after " + seconds(ran) + " without asking for the page";
      }
      if (w.output) {
        std::string reason = browserReason(w.output->collect(outputGrace));
        if (!reason.empty()) failure += ": " + reason;
      }
      noWindow(std::move(failure));
    }
    from = w.next;
    start = Clock::now();
  }
  if (signs.lastAlive == nullptr) return;
  watchPings(signs, seam);
}

void runWindowWith(const std::string& url, bool serveOnly, std::atomic<int64_t>* lastAlive,
                   const WindowSeam& seam) {
  runWindowWith(url, serveOnly, PageSigns{.lastAlive = lastAlive}, seam);
}

void runWindow(const std::string& url, bool serveOnly, content* store) {
  PageSigns signs;
  if (store != nullptr) signs = {&store->lastAlive, &store->lastGone, &store->pageRequests};
  runWindowWith(url, serveOnly, signs);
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
