#include "app/window.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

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

OpenedWindow openWindow(const std::string& url, const std::vector<std::string>& candidates) {
  const char* dataDir = std::getenv("TAMBLE_DATA_DIR");
  const std::string profile = joinPath(dataDir ? dataDir : "", "profile");
  (void)makeDirs(profile);  // a failure is ignored: the browser gets the path all the same
  const std::vector<std::string> args = browserArguments(url, profile);
  for (const std::string& candidate : candidates) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) != 0) continue;
    std::vector<std::string> argv = {candidate};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = platform::startProcess(candidate, argv);
    if (!pid) continue;
    pid_t started = *pid;
    return {[started] { (void)platform::waitProcess(started); }, {}};
  }
  return {nullptr, platform::openDefaultBrowser(url)};
}

void runWindowWith(const std::string& url, bool serveOnly, std::atomic<int64_t>* lastAlive,
                   const WindowSeam& seam) {
  if (serveOnly) {
    serveOnlyWait(url);
    return;
  }
  const auto start = std::chrono::steady_clock::now();
  OpenedWindow w = openWindow(url, seam.browsers ? seam.browsers() : platform::browsers());
  if (!w.opened) platform::fail(w.opened.error().text);
  if (w.wait) w.wait();
  if (std::chrono::steady_clock::now() - start >= seam.shortestRun) return;
  if (lastAlive == nullptr) return;
  // The silence is counted afresh from now, whatever the earlier pings were, on the liveness
  // clock: time the computer spent asleep is no silence of the page.
  lastAlive->store(livenessSeconds());
  while (livenessSeconds() - lastAlive->load() < seam.silenceSeconds) std::this_thread::sleep_for(seam.lookEvery);
}

void runWindow(const std::string& url, bool serveOnly, content* store) {
  runWindowWith(url, serveOnly, store ? &store->lastAlive : nullptr);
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
