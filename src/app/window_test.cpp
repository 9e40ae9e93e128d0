#include "app/window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/stand_ins.h"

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

std::vector<std::string> nineArguments(const std::string& profile) {
  return {"--app=" + url,
          "--user-data-dir=" + profile,
          "--window-size=1280,780",
          "--no-first-run",
          "--no-default-browser-check",
          "--autoplay-policy=no-user-gesture-required",
          "--disable-features=Translate",
          "--disable-session-crashed-bubble",
          "--overscroll-history-navigation=0"};
}

TEST(Window, LongBrowserRunIsTheWholeGame) {
  TempDir t;
  ScopedEnv data("TAMBLE_DATA_DIR", t / "data");
  const std::string browser = standInBrowser(t, "browser", "0.5");
  std::atomic<int64_t> lastAlive{0};
  WindowSeam seam;
  seam.shortestRun = 200ms;
  seam.browsers = [&] { return std::vector<std::string>{browser}; };
  runWindowWith(url, false, &lastAlive, seam);
  EXPECT_TRUE(exists(t / "browser.ended"));  // the browser process was waited for
  EXPECT_EQ(lastAlive.load(), 0);            // no liveness watch
  EXPECT_EQ(recordedArgs(t / "browser.args"), nineArguments(t / "data/profile"));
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
  std::atomic<int64_t> lastAlive{0};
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
  runWindowWith(url, false, &lastAlive, seam);
  EXPECT_TRUE(pingsStopped.load());
  EXPECT_NE(lastAlive.load(), 0);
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
  std::atomic<int64_t> lastAlive{0};
  WindowSeam seam;
  seam.silenceSeconds = 1;
  seam.lookEvery = 20ms;
  seam.browsers = [] { return std::vector<std::string>{}; };
  runWindowWith(url, false, &lastAlive, seam);
  EXPECT_EQ(recordedArgs(t / "xdg.args"), std::vector<std::string>{url});
  EXPECT_NE(lastAlive.load(), 0);  // the watch ran and stored its start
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
  EXPECT_TRUE(dialog.text() == "exec: \"xdg-open\": executable file not found in $PATH" ||
              dialog.text() == "exec: \"open\": executable file not found in $PATH")
      << dialog.text();
}

}  // namespace
}  // namespace tw
