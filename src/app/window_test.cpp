#include "app/window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>
#include "testing/child_process.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/small_disk.h"
#include "testing/stand_ins.h"
#include "testing/wait.h"

#include "base/build_info.h"
#include "platform/platform.h"
#include "store/content.h"

namespace tw {
namespace {

using namespace tw::testing;
using namespace std::chrono_literals;

const std::string url = "http://127.0.0.1:4321/index.html";

// A stand-in browser that records its arguments and TAMBLE_DATA_DIR, then lives `life`.
std::string standInBrowser(const TempDir& t, const std::string& name, const std::string& life) {
  const std::string path = t / name;
  writeRecorder(path, t / (name + ".args"),
                "printf '%s' \"$TAMBLE_DATA_DIR\" > '" + t / (name + ".env") + "'\n/bin/sleep " + life + "\n: > '" +
                    t / (name + ".ended") + "'");
  return path;
}

// The last names the window's class after the build's id, the menu entry's StartupWMClass.
std::vector<std::string> browserArgumentsFor(const std::string& profile) {
  return {"--app=" + url,
          "--user-data-dir=" + profile,
          "--window-size=1280,780",
          "--no-first-run",
          "--no-default-browser-check",
          "--autoplay-policy=no-user-gesture-required",
          "--disable-features=Translate",
          "--disable-session-crashed-bubble",
          "--overscroll-history-navigation=0",
          "--class=" + std::string(build::appId)};
}

TEST(Window, LongBrowserRunIsTheWholeGame) {
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  const std::string browser = standInBrowser(t, "browser", "0.5");
  std::atomic<int64_t> lastAlive{0}, lastGone{0};
  const PageSigns signs{&lastAlive, &lastGone};
  WindowSeam seam;
  seam.shortestRun = 200ms;
  seam.browsers = [&] { return std::vector<std::string>{browser}; };
  runWindowWith(url, false, signs, seam);
  EXPECT_TRUE(exists(t / "browser.ended"));  // the browser process was waited for
  EXPECT_EQ(lastAlive.load(), 0);            // no liveness watch
  EXPECT_EQ(recordedArgs(t / "browser.args"), browserArgumentsFor(t / "data/profile"));
  EXPECT_EQ(slurp(t / "browser.env"), t / "data");
  struct stat st {};
  ASSERT_EQ(::stat((t / "data/profile").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(Window, ShortBrowserRunHandsOverToTheLivenessWatch) {
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  const std::string browser = standInBrowser(t, "browser", "0");
  std::atomic<int64_t> lastAlive{0}, lastGone{0};
  const PageSigns signs{&lastAlive, &lastGone};
  std::atomic<bool> pingsStopped{false};
  // The page pings for a while, then stops; the watch must outlast the pings.
  std::thread page([&] {
    for (int i = 0; i < 30; ++i) {
      lastAlive.store(livenessSeconds());
      std::this_thread::sleep_for(50ms);
    }
    pingsStopped.store(true);
  });
  WindowSeam seam;
  seam.silenceSeconds = 3;
  seam.lookEvery = 20ms;
  seam.browsers = [&] { return std::vector<std::string>{browser}; };
  runWindowWith(url, false, signs, seam);
  EXPECT_TRUE(pingsStopped.load());
  EXPECT_NE(lastAlive.load(), 0);
  page.join();
}

// A stand-in for a browser that keeps running without a window, as a Chromium-family browser
// with a profile of its own does on macOS once its last window closed. Ended at the scope's end.
struct LingeringBrowser {
  std::string path, pidFile;
  explicit LingeringBrowser(const TempDir& t) : path(t / "lingering"), pidFile(t / "lingering.pid") {
    writeRecorder(path, t / "lingering.args", "printf '%s' $$ > '" + pidFile + "'\nexec /bin/sleep 600");
  }
  pid_t pid() const { return exists(pidFile) ? static_cast<pid_t>(std::stol(slurp(pidFile))) : 0; }
  bool running() const { return pid() > 0 && ::kill(pid(), 0) == 0; }
  ~LingeringBrowser() {
    if (pid() > 0) ::kill(pid(), SIGKILL);
  }
};

// While the browser runs on, the page's signs end the game: a goodbye followed by no ping, or
// a silence after pings. A reload (a goodbye, then pings again at once) does not.
TEST(Window, ABrowserThatRunsOnDoesNotKeepTheGameAlive) {
  struct Case {
    const char* name;
    bool goodbyeFirst;  // a goodbye in the middle of the pings, as a reload sends
    bool goodbyeLast;   // a goodbye after the last ping, as a closed window sends
  } cases[] = {
      {"the window closed", false, true},
      {"a reload, then the window closed", true, true},
      {"the pings stopped without a goodbye", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
    LingeringBrowser browser(t);
    std::atomic<int64_t> lastAlive{0}, lastGone{0};
    const PageSigns signs{&lastAlive, &lastGone};
    std::atomic<bool> pageDone{false};
    // The page pings every 50 ms for 3 s (longer than the grace after a goodbye).
    std::thread page([&] {
      for (int i = 0; i < 60; ++i) {
        if (c.goodbyeFirst && i == 10) lastGone.store(livenessSeconds());
        lastAlive.store(livenessSeconds());
        std::this_thread::sleep_for(50ms);
      }
      if (c.goodbyeLast) lastGone.store(livenessSeconds());
      pageDone.store(true);
    });
    WindowSeam seam;
    seam.goneGraceSeconds = 2;
    seam.silenceSeconds = c.goodbyeLast ? 100000 : 3;  // a goodbye needs no silence
    seam.lookWhileRunning = 20ms;
    seam.browsers = [&] { return std::vector<std::string>{browser.path}; };
    runWindowWith(url, false, signs, seam);
    EXPECT_TRUE(pageDone.load());  // not before the page was done
    EXPECT_TRUE(browser.running());
    page.join();
  }
}

// A browser that handed the window to one already running: the watch that follows ends at a
// goodbye without waiting for the silence.
TEST(Window, AGoodbyeEndsTheWatchAfterAHandOff) {
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  const std::string browser = standInBrowser(t, "browser", "0");
  std::atomic<int64_t> lastAlive{0}, lastGone{0};
  const PageSigns signs{&lastAlive, &lastGone};
  std::atomic<bool> pageDone{false};
  std::thread page([&] {
    for (int i = 0; i < 30; ++i) {
      lastAlive.store(livenessSeconds());
      std::this_thread::sleep_for(50ms);
    }
    lastGone.store(livenessSeconds());
    pageDone.store(true);
  });
  WindowSeam seam;
  seam.goneGraceSeconds = 1;
  seam.silenceSeconds = 100000;
  seam.lookEvery = 20ms;
  seam.browsers = [&] { return std::vector<std::string>{browser}; };
  runWindowWith(url, false, signs, seam);
  EXPECT_TRUE(pageDone.load());
  page.join();
}

TEST(Window, WindowOnlyPathReturnsWhenTheBrowserEnds) {
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  const std::string browser = standInBrowser(t, "browser", "0");
  WindowSeam seam;
  seam.silenceSeconds = 100000;  // would never end if a watch ran
  seam.browsers = [&] { return std::vector<std::string>{browser}; };
  runWindowWith(url, false, nullptr, seam);
  EXPECT_TRUE(exists(t / "browser.ended"));
}

TEST(Window, CandidatesThatCannotStartAreSkipped) {
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  writeFile(t / "not-executable", "#!/bin/sh\n", 0644);
  writeFile(t / "no-interpreter", "#!/nonexistent/sh\n", 0755);
  std::filesystem::create_directories(t / "folder");
  const std::string browser = standInBrowser(t, "browser", "0");
  const std::string second = standInBrowser(t, "second", "0");
  OpenedWindow w = openWindow(url, {t / "missing", t / "folder", t / "not-executable", t / "no-interpreter", browser,
                                    second});
  ASSERT_TRUE(w.opened.ok());
  ASSERT_TRUE(w.wait);
  w.wait();
  EXPECT_TRUE(exists(t / "browser.ended"));
  EXPECT_FALSE(exists(t / "second.args"));
}

TEST(Window, DefaultBrowserWhenNoCandidateStarts) {
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  writeDefaultBrowserStandIns(t / "ok", t / "xdg.args");
  writeDefaultBrowserStandIns(t / "bad", t / "bad.args", "exit 3");
  {
    ScopedEnv path("PATH", t / "ok");
    OpenedWindow w = openWindow(url, {t / "missing"});
    EXPECT_TRUE(w.opened.ok());
    EXPECT_FALSE(w.wait);
    EXPECT_EQ(recordedArgs(t / "xdg.args"), std::vector<std::string>{url});
  }
  {
    ScopedEnv path("PATH", t / "bad");
    OpenedWindow w = openWindow(url, {});
    ASSERT_FALSE(w.opened.ok());
    EXPECT_EQ(w.opened.error().text, "exit status 3");
  }
}

TEST(Window, DefaultBrowserThenLivenessWatch) {
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  writeDefaultBrowserStandIns(t / "bin", t / "xdg.args");
  ScopedEnv path("PATH", t / "bin");
  std::atomic<int64_t> lastAlive{0}, lastGone{0};
  const PageSigns signs{&lastAlive, &lastGone};
  WindowSeam seam;
  seam.silenceSeconds = 1;
  seam.lookEvery = 20ms;
  seam.browsers = [] { return std::vector<std::string>{}; };
  runWindowWith(url, false, signs, seam);
  EXPECT_EQ(recordedArgs(t / "xdg.args"), std::vector<std::string>{url});
  EXPECT_NE(lastAlive.load(), 0);  // the watch ran and stored its start
}

// libfaketime, which lets a test move a program's wall clock while its monotonic clock runs
// on; empty when it is not installed.
std::string fakeTimeLibrary() {
  for (const char* p : {"/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1",
                        "/usr/lib/aarch64-linux-gnu/faketime/libfaketimeMT.so.1", "/usr/lib/faketime/libfaketimeMT.so.1"}) {
    if (exists(p)) return p;
  }
  return "";
}

// The liveness watch counts only time awake. Across a sleep of the computer the wall clock
// jumps ahead while the monotonic clock stood still; the game open in the browser must keep
// its server at wake-up. The watch runs in a copy of this test program whose wall clock
// libfaketime moves (WallClockJump.InACopyWithAFakedClock below).
TEST(WallClockJump, DoesNotEndTheLivenessWatch) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "libfaketime's preloaded clock is not made for ThreadSanitizer's runtime";
#endif
  const std::string lib = fakeTimeLibrary();
  if (lib.empty()) GTEST_SKIP() << "libfaketime is not installed";
  TempDir t;
  writeFile(t / "wall-clock-offset", "+0");
  const char* asan = std::getenv("ASAN_OPTIONS");
  Outcome o = runProgram(
      {"/proc/self/exe", "--gtest_filter=WallClockJump.InACopyWithAFakedClock"},
      {"TAMBLE_TEST_WALL_CLOCK_OFFSET=" + t / "wall-clock-offset", "LD_PRELOAD=" + lib,
       "FAKETIME_TIMESTAMP_FILE=" + t / "wall-clock-offset", "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1",
       "DONT_FAKE_MONOTONIC=1", "GTEST_OUTPUT", "GTEST_FILTER", "GTEST_TOTAL_SHARDS", "GTEST_SHARD_INDEX",
       std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0"});
  EXPECT_EQ(o.status, 0) << o.out << o.err;
  EXPECT_NE(o.out.find("[  PASSED  ] 1 test."), std::string::npos) << "the copy did not run the test:\n" << o.out;
}

// Runs only in the copy that the test above starts, with TAMBLE_TEST_WALL_CLOCK_OFFSET naming
// libfaketime's offset file.
TEST(WallClockJump, InACopyWithAFakedClock) {
  const char* offset = std::getenv("TAMBLE_TEST_WALL_CLOCK_OFFSET");
  if (offset == nullptr) GTEST_SKIP() << "runs in the copy started by WallClockJump.DoesNotEndTheLivenessWatch";
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  const std::string browser = standInBrowser(t, "browser", "0");  // hands the window on: the watch begins
  std::atomic<int64_t> lastAlive{0}, lastGone{0};
  const PageSigns signs{&lastAlive, &lastGone};
  std::atomic<int> looks{0};
  std::atomic<bool> ended{false};
  WindowSeam seam;  // the shipped silence of 300 s, looked at often
  seam.lookEvery = 5ms;
  seam.browsers = [&] { return std::vector<std::string>{browser}; };
  seam.looked = [&] { ++looks; };
  std::thread watch([&] {
    runWindowWith(url, false, signs, seam);
    ended = true;
  });
  const Waited begun = waitUntil("the watch's first look", [&] { return looks.load() > 0 || ended.load(); });
  EXPECT_TRUE(begun) << begun;
  const std::time_t before = std::time(nullptr);
  writeFile(std::string(offset) + ".new", "+4000");
  std::filesystem::rename(std::string(offset) + ".new", offset);
  const Waited jumped = waitUntil(
      "the wall clock to jump 4000 s", [&] { return std::time(nullptr) - before > 3000; },
      [&] { return std::to_string(std::time(nullptr) - before) + " s since the jump was asked"; });
  EXPECT_TRUE(jumped) << jumped;
  const int seen = looks.load();
  const Waited looked =
      waitUntil("three looks of the watch after the jump", [&] { return looks.load() >= seen + 3 || ended.load(); });
  EXPECT_TRUE(looked) << looked;
  EXPECT_FALSE(ended.load()) << "the watch ended at the wall clock's jump";
  // A silence as long as the watch's own ends it.
  lastAlive.store(livenessSeconds() - seam.silenceSeconds - 1);
  watch.join();
}

TEST(WindowDeathTest, NoWindowAtAllEndsThroughTheDialog) {
  TempDir t;
  DialogStandIns dialog(t / "bin", t.path());
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  ScopedEnv path("PATH", t / "bin");
  WindowSeam seam;
  seam.browsers = [&] { return std::vector<std::string>{t / "missing"}; };
  EXPECT_EXIT(runWindowWith(url, false, nullptr, seam), ::testing::ExitedWithCode(1), "");
  // The default browser's command is missing too ("xdg-open" here, "open" on macOS).
  const std::string command = platform::defaultBrowserCommand;
  EXPECT_EQ(dialog.text(), noWindowMessage({"default browser (" + command + "): exec: \"" + command +
                                                "\": executable file not found in $PATH"},
                                               url, ::geteuid() == 0, platform::desktopSession(), false));
}

// Chromium's words when it cannot open a window, with the noise around them.
const std::string rootRefusal =
    "/usr/bin/chromium: 9: [: 25274445824: unexpected operator\n"
    "[17999:17999:1218/045017.138643:ERROR:content/browser/zygote_host/zygote_host_impl_linux.cc:103] Running as "
    "root without --no-sandbox is not supported. See https://crbug.com/638180.\n";
const std::string noDisplay =
    "[18094:18094:1218/045018.561025:ERROR:ui/ozone/platform/x11/ozone_platform_x11.cc:240] Missing X server or "
    "$DISPLAY\n"
    "[18094:18094:1218/045018.561025:ERROR:ui/aura/env.cc:257] The platform failed to initialize.  Exiting.\n";

TEST(Window, BrowserReason) {
  struct Case {
    std::string output, reason;
  } cases[] = {
      {"", ""},
      {rootRefusal, "Running as root without --no-sandbox is not supported. See https://crbug.com/638180."},
      {noDisplay, "Missing X server or $DISPLAY The platform failed to initialize.  Exiting."},
      {"[1:1:0101/000000.0:WARNING:x.cc(1)] noise\nplain words\r\n\n", "plain words"},
      {"a\nb\nc\nd\n", "b c d"},
      {"[1:1:0101/000000.0:FATAL:x.cc(1)] Check failed.\nafter\n", "Check failed."},
      {std::string(5000, 'x'), std::string(997, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(browserReason(c.output), c.reason) << c.output;
}

// A browser process that ends within the shortest run having failed opened no window: the
// next candidate is tried. What comes after decides the rest, as for a first browser.
TEST(Window, BrowserThatFailsAtOnceMakesWayForTheNext) {
  struct Case {
    const char* name;
    std::string firstEnds;   // shell text ending the failing first candidate
    std::string secondLife;  // the second candidate's life; empty: no second candidate
    bool watched;            // the liveness watch ran
  } cases[] = {
      {"exit 1, then a hand-off", "exit 1", "0", true},
      {"a signal, then a hand-off", "kill -SEGV $$", "0", true},
      {"exit 1, then a whole game", "exit 1", "0.6", false},
      {"exit 1, then the default browser", "exit 1", "", true},
  };
  for (const auto& c : cases) {
    TempDir t;
    ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
    writeDefaultBrowserStandIns(t / "bin", t / "xdg.args");
    ScopedEnv path("PATH", t / "bin");
    writeStandInBrowser(t / "first", rootRefusal, c.firstEnds);
    std::vector<std::string> candidates = {t / "first"};
    if (!c.secondLife.empty()) candidates.push_back(standInBrowser(t, "second", c.secondLife));
    std::atomic<int64_t> lastAlive{0}, lastGone{0};
    const PageSigns signs{&lastAlive, &lastGone};
    WindowSeam seam;
    seam.shortestRun = 400ms;
    seam.silenceSeconds = 1;
    seam.lookEvery = 20ms;
    seam.browsers = [&] { return candidates; };
    runWindowWith(url, false, signs, seam);
    EXPECT_EQ(lastAlive.load() != 0, c.watched) << c.name;
    if (c.secondLife.empty()) {
      EXPECT_EQ(recordedArgs(t / "xdg.args"), std::vector<std::string>{url}) << c.name;
    } else {
      EXPECT_TRUE(exists(t / "second.ended")) << c.name;
      EXPECT_FALSE(exists(t / "xdg.args")) << c.name;
    }
    // The failing browser's words are kept in the data folder.
    EXPECT_NE(slurp(t / "data/browser.log").find("Running as root without --no-sandbox"), std::string::npos)
        << c.name;
  }
}

// A browser that runs the shortest run or longer was the whole game, however it ended; one
// that ends at once with status 0 handed the window on. Neither makes way for the next.
TEST(Window, OnlyAQuickFailureMakesWayForTheNext) {
  struct Case {
    const char* name;
    std::string then;
    bool watched;
  } cases[] = {
      {"a long run that ends with status 3", "/bin/sleep 0.6; exit 3", false},
      {"a hand-off with status 0", "exit 0", true},
  };
  for (const auto& c : cases) {
    TempDir t;
    ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
    writeStandInBrowser(t / "first", "some words\n", c.then);
    const std::string second = standInBrowser(t, "second", "0");
    std::atomic<int64_t> lastAlive{0}, lastGone{0};
    const PageSigns signs{&lastAlive, &lastGone};
    WindowSeam seam;
    seam.shortestRun = 400ms;
    seam.silenceSeconds = 1;
    seam.lookEvery = 20ms;
    seam.browsers = [&] { return std::vector<std::string>{t / "first", second}; };
    runWindowWith(url, false, signs, seam);
    EXPECT_EQ(lastAlive.load() != 0, c.watched) << c.name;
    EXPECT_FALSE(exists(t / "second.args")) << c.name;
  }
}

// Nothing can show the game: the process ends through the dialog with each browser's own
// reason, at once rather than after the liveness watch (which would end here after 30 s
// without a word).
TEST(WindowDeathTest, NoBrowserCanStartEndsThroughTheDialogWithTheirReasons) {
  TempDir t;
  DialogStandIns dialog(t / "bin", t.path());
  writeDefaultBrowserStandIns(t / "bin", t / "xdg.args", "printf 'no method available\\n' >&2; exit 3");
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  ScopedEnv path("PATH", t / "bin");
  writeStandInBrowser(t / "first", rootRefusal, "exit 1");
  writeStandInBrowser(t / "second", noDisplay, "kill -KILL $$");
  WindowSeam seam;
  seam.silenceSeconds = 30;
  seam.lookEvery = 20ms;
  seam.browsers = [&] { return std::vector<std::string>{t / "first", t / "missing", t / "second"}; };
  std::atomic<int64_t> lastAlive{0}, lastGone{0};
  const PageSigns signs{&lastAlive, &lastGone};
  EXPECT_EXIT(runWindowWith(url, false, signs, seam), ::testing::ExitedWithCode(1), "Running as root");
  const std::vector<std::string> failures = {
      t / "first" + ": exit status 1: Running as root without --no-sandbox is not supported. See https://crbug.com/638180.",
      t / "second" + ": signal: killed: Missing X server or $DISPLAY The platform failed to initialize.  Exiting.",
      std::string("default browser (") + platform::defaultBrowserCommand + "): exit status 3: no method available"};
  EXPECT_EQ(dialog.text(), noWindowMessage(failures, url, ::geteuid() == 0, platform::desktopSession(), false));
  // On the window-only path too.
  EXPECT_EXIT(runWindowWith(url, false, nullptr, seam), ::testing::ExitedWithCode(1), "Missing X server");
}

// The browser's standard error is kept in the data folder, but only so much of it: a browser
// that writes a great deal neither fills the disk nor blocks on a full pipe.
TEST(Window, BrowserOutputIsKeptWithinItsBound) {
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  const std::string lots = "first words\n" + std::string(1 << 20, 'x') + "\n";
  writeFile(t / "lots.txt", lots);
  writeFile(t / "chatty", "#!/bin/sh\n/bin/cat '" + t / "lots.txt" + "' >&2\n/bin/cat '" + t / "lots.txt" +
                               "' >&2\n/bin/sleep 0.5\n",
            0755);
  WindowSeam seam;
  seam.shortestRun = 200ms;
  seam.browsers = [&] { return std::vector<std::string>{t / "chatty"}; };
  runWindowWith(url, false, nullptr, seam);
  // The browser's output is drained into the file by a thread of its own, which may still be
  // writing when the window step returns.
  const std::string header = "== " + t / "chatty" + "\nfirst words\n";
  const size_t bound = browserOutputLimit + 4 + (t / "chatty").size();
  std::string kept;
  const Waited full = waitUntil(
      "the browser's output kept up to its bound",
      [&] { return (kept = slurp(t / "data/browser.log")).size() >= bound; },
      [&] { return std::to_string(kept.size()) + " bytes kept"; });
  EXPECT_TRUE(full) << full;
  EXPECT_EQ(kept.rfind(header, 0), 0u);
  EXPECT_LE(kept.size(), bound);
  // The next window step begins the file afresh.
  writeStandInBrowser(t / "quiet", "quiet words\n", "exit 0");
  seam.browsers = [&] { return std::vector<std::string>{t / "quiet"}; };
  runWindowWith(url, false, nullptr, seam);
  const std::string fresh = "== " + t / "quiet" + "\nquiet words\n";
  const Waited quiet = waitUntil(
      "the quiet browser's words in a fresh log", [&] { return slurp(t / "data/browser.log") == fresh; },
      [&] { return slurp(t / "data/browser.log"); });
  EXPECT_TRUE(quiet) << quiet;
}

// The message when nothing showed the game: what to do first, in French, by cause; the address
// to open by hand; then one line per browser tried.
TEST(Window, NoWindowMessageSaysWhatToDoFirst) {
  const std::vector<std::string> failures = {"/usr/bin/chromium: exit status 1: why", "default browser (xdg-open): exit status 4"};
  const std::string rest = "\nTant que ce message reste ouvert, le jeu peut être ouvert à la main à l'adresse " + url +
                           "\nDétail technique : /usr/bin/chromium: exit status 1: why\ndefault browser (xdg-open): exit status 4";
  struct Case {
    bool asRoot, desktop, someStarted;
    std::string first;
  } cases[] = {
      {true, false, true,
       "Le jeu ne peut pas s'ouvrir : les navigateurs refusent de s'ouvrir pour l'administrateur (root). Lancez le jeu "
       "depuis votre compte habituel, sans sudo."},
      {false, false, true,
       "Le jeu ne peut pas s'ouvrir : aucun écran n'est disponible. Lancez le jeu depuis une session de bureau."},
      {false, true, true,
       "Le navigateur n'a pas montré le jeu. Ouvrez l'adresse ci-dessous à la main, ou installez un navigateur de la "
       "famille Chromium (Google Chrome, Chromium, Microsoft Edge ou Brave), puis relancez le jeu."},
      {false, true, false,
       "Le jeu a besoin d'un navigateur de la famille Chromium : installez Google Chrome, Chromium, Microsoft Edge ou "
       "Brave, puis relancez le jeu."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(noWindowMessage(failures, url, c.asRoot, c.desktop, c.someStarted), c.first + rest) << c.first;
}

// Plays the page for the browsers in `shows`: once such a stand-in has started (its arguments
// are recorded), the index page counts one request, as when a browser loads the game.
class PagePlayer {
 public:
  PagePlayer(std::atomic<int64_t>& requests, std::vector<std::string> argsFiles)
      : thread_([this, &requests, files = std::move(argsFiles)] {
          std::vector<bool> done(files.size(), false);
          while (!stop_.load()) {
            for (size_t i = 0; i < files.size(); ++i) {
              if (!done[i] && exists(files[i])) {
                done[i] = true;
                requests.fetch_add(1);
              }
            }
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~PagePlayer() {
    stop_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// With the page's requests counted: a browser that asks for no page within the page wait opened
// no window (one still running is stopped) and the next candidate is tried; one that asked for
// it is judged by the shortest run and the hand-off as before.
TEST(Window, BrowserThatShowsNoPageMakesWayForTheNext) {
  struct Case {
    const char* name;
    std::string firstThen;  // how the first candidate behaves
    bool firstShows;        // it asks for the page
    bool secondStarts, watched;
  } cases[] = {
      {"shows the page for the whole game", "/bin/sleep 0.6", true, false, false},
      {"shows the page and hands it on", "exit 0", true, false, true},
      {"never shows the page and never ends", "exec /bin/sleep 600", false, true, false},
      {"hands on, and no page comes", "exit 0", false, true, false},
      {"runs past the shortest run without the page", "/bin/sleep 0.5", false, true, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
    writeRecorder(t / "first", t / "first.args", "echo $$ > '" + t / "first.pid" + "'\n" + c.firstThen);
    const std::string second = standInBrowser(t, "second", "0.6");
    std::atomic<int64_t> lastAlive{0}, requests{0};
    std::vector<std::string> shows = {t / "second.args"};
    if (c.firstShows) shows.push_back(t / "first.args");
    PagePlayer page(requests, shows);
    WindowSeam seam;
    seam.shortestRun = 300ms;
    seam.silenceSeconds = 1;
    seam.lookEvery = 20ms;
    seam.pageWait = 1500ms;
    seam.browsers = [&] { return std::vector<std::string>{t / "first", second}; };
    runWindowWith(url, false, PageSigns{.lastAlive = &lastAlive, .pageRequests = &requests}, seam);
    EXPECT_EQ(exists(t / "second.args"), c.secondStarts) << c.name;
    EXPECT_EQ(lastAlive.load() != 0, c.watched) << c.name;
    // The first browser's process is over, whether it ended or was stopped.
    const pid_t first = std::stoi(slurp(t / "first.pid"));
    EXPECT_NE(::kill(first, 0), 0) << c.name;
  }
}

// Every browser hangs and the default browser's command shows nothing either: the process ends
// through the dialog within the page wait of each, naming each and giving the address.
TEST(WindowDeathTest, NothingShowsThePageEndsThroughTheDialog) {
  TempDir t;
  DialogStandIns dialog(t / "bin", t.path());
  writeDefaultBrowserStandIns(t / "bin", t / "xdg.args");
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  ScopedEnv path("PATH", t / "bin");
  writeStandInBrowser(t / "hangs", "", "exec /bin/sleep 600");
  WindowSeam seam;
  seam.pageWait = 300ms;
  seam.stopGrace = 200ms;
  seam.browsers = [&] { return std::vector<std::string>{t / "hangs"}; };
  std::atomic<int64_t> lastAlive{0}, requests{0};
  EXPECT_EXIT(runWindowWith(url, false, PageSigns{.lastAlive = &lastAlive, .pageRequests = &requests}, seam), ::testing::ExitedWithCode(1),
              "no page asked for");
  const std::vector<std::string> failures = {
      t / "hangs" + ": no page asked for within 0.3 s",
      std::string("default browser (") + platform::defaultBrowserCommand + "): no page asked for within 0.3 s"};
  EXPECT_EQ(dialog.text(), noWindowMessage(failures, url, ::geteuid() == 0, platform::desktopSession(), true));
  EXPECT_EQ(recordedArgs(t / "xdg.args"), std::vector<std::string>{url});
}

// A profile folder that cannot be written is found before any browser starts (a browser given
// it would quietly take another profile, and the game's progress with it): the process ends
// through the dialog, naming the folder that refused and why.
TEST(WindowDeathTest, UnwritableProfileEndsThroughTheDialogBeforeAnyBrowser) {
  struct Case {
    const char* name;
    std::string folder;  // relative to t: the one the message names
    std::string shown;   // the French reason and what to do
    std::string detail;
  } cases[] = {
      {"data folder on a read-only disk", "data",
       "ne peut pas être modifié (le disque est en lecture seule). Rendez ce disque modifiable, puis relancez le jeu.",
       "Read-only file system"},
      {"a file where the profile goes", "data/profile",
       "ne peut pas être modifié (un fichier porte ce nom). Déplacez ou supprimez ce fichier, puis relancez le jeu.",
       "Not a directory"},
      {"data folder without write permission", "data",
       "ne peut pas être modifié (accès refusé). Rendez ce dossier modifiable par votre compte, puis relancez le jeu.",
       "Permission denied"},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::unique_ptr<SmallDisk> disk;
    if (c.detail == "Read-only file system") {
      disk = std::make_unique<SmallDisk>(t / "data", "1m", true);
      if (!disk->ok()) {
        std::printf("%s: not tested: %s\n", c.name, disk->why().c_str());
        continue;
      }
    } else if (c.detail == "Not a directory") {
      writeFile(t / "data/profile", "x");
    } else {
      if (::geteuid() == 0) continue;  // root writes whatever the permissions say
      std::filesystem::create_directories(t / "data");
      ::chmod((t / "data").c_str(), 0555);
    }
    DialogStandIns dialog(t / "bin", t.path());
    ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
    ScopedEnv path("PATH", t / "bin");
    const std::string browser = standInBrowser(t, "browser", "0");
    WindowSeam seam;
    seam.browsers = [&] { return std::vector<std::string>{browser}; };
    std::atomic<int64_t> lastAlive{0};
    EXPECT_EXIT(runWindowWith(url, false, &lastAlive, seam), ::testing::ExitedWithCode(1), c.detail) << c.name;
    EXPECT_EQ(dialog.text(), "Le jeu ne peut pas garder votre progression : le dossier « " + t / c.folder + " » " +
                                 c.shown + "\nDétail technique : " + t / c.folder + ": " + c.detail)
        << c.name;
    EXPECT_FALSE(exists(t / "browser.args")) << c.name;
    ::chmod((t / "data").c_str(), 0755);
  }
}

}  // namespace
}  // namespace tw
