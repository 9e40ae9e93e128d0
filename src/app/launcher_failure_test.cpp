// The launcher as a real process when things go wrong: what reaches the player (standard error,
// the dialog) and what stays in the data folder (the run log, the browser's own words).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/launcher_fixtures.h"
#include "testing/loopback.h"
#include "testing/stand_ins.h"
#include "testing/wait.h"

namespace tw {
namespace {

using namespace tw::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string launcher = LAUNCHER;
const std::string keyedLauncher = KEYED_LAUNCHER;
const std::string title = "Tamblewick : Verdane: ";

// No display of any kind, and no default-browser command on the sandbox's PATH.
using Sandbox = LauncherSandbox;

// Waits for the child to end, at most `bound` (far more than it needs; the faults these tests
// catch made the launcher wait five minutes); a child still running then is killed, and the
// outcome says so with status -1 and the run log in its standard error.
Outcome finishWithin(const Sandbox& s, Child& child, std::chrono::seconds bound) {
  const Waited w = waitUntil("the launcher to end", [&] { return !child.running(); }, {}, {bound});
  if (!w) ::kill(child.pid(), SIGKILL);
  Outcome o = child.finish();
  if (!w) o.err = "(" + w.text + ": killed)\ntamblewick.log:\n" + s.log() + "standard error:\n" + o.err;
  return o;
}

// Every fatal error reaches standard error, whether or not a dialog can be shown: here no
// display, so the dialog program fails at once, or no dialog program at all.
TEST(LauncherFailure, FatalErrorReachesStandardErrorWithoutADisplay) {
  for (bool dialogProgram : {true, false}) {
    Sandbox s;
    if (dialogProgram) {
      writeRecorder(s.t / "bin/zenity", s.t / "zenity.args", "printf 'cannot open display\\n' >&2; exit 1");
    } else {
      fs::remove(s.t / "bin/zenity");
    }
    Outcome o = runProgram({launcher, "-game-root", "/nonexistent", "-serve-only", "-port=0", "-data-dir", s.t / "data"},
                           s.env());
    EXPECT_EQ(o.status, 1) << dialogProgram;
    EXPECT_EQ(o.out, "") << dialogProgram;
    EXPECT_EQ(o.err,
              title +
                  "Les fichiers du jeu sont introuvables à côté du programme (dossier « game » et baseline.json).\n"
                  "Dossier examiné :\n  /nonexistent\n"
                  "Le dossier donné par l'option -game-root doit contenir le dossier « game » et baseline.json.\n")
        << dialogProgram;
    EXPECT_EQ(exists(s.t / "zenity.args"), dialogProgram);
    EXPECT_NE(s.log().find("] fatal error: Les fichiers du jeu sont introuvables"), std::string::npos) << s.log();
  }
}

// A browser that cannot start (here a stand-in that says why and ends with status 1, as
// Chromium does without a display) opened no window: after the other candidates and the
// default browser, none of which can show the game here, the launcher ends through the
// dialog with the browser's own reason, within seconds rather than after the liveness watch.
TEST(LauncherFailure, BrowserThatCannotStartEndsTheLauncherWithItsReason) {
  Sandbox s;
  writeBaseline(s.t / "root");
  writeStandInBrowser(s.t / "browser",
                      "[9:9:1218/045018.561025:ERROR:ozone_platform_x11.cc(240)] Missing X server or $DISPLAY\n",
                      "exit 1");
  Child child({launcher, "-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data"},
              s.env({"TAMBLE_BROWSER=" + s.t / "browser"}));
  Outcome o = finishWithin(s, child, 120s);
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string first = s.t / "browser" + ": exit status 1: Missing X server or $DISPLAY";
  // French first (here: no display, or run as root), the address, then one line per browser.
  const std::string french = ::geteuid() == 0 ? "Le jeu ne peut pas s'ouvrir : les navigateurs refusent"
                                              : "Le jeu ne peut pas s'ouvrir : aucun écran n'est disponible.";
  EXPECT_EQ(s.dialog.text().rfind(french, 0), 0u) << s.dialog.text();
  EXPECT_NE(s.dialog.text().find("\nTant que ce message reste ouvert, le jeu peut être ouvert à la main à l'adresse "
                                 "http://127.0.0.1:"),
            std::string::npos)
      << s.dialog.text();
  EXPECT_NE(s.dialog.text().find("\nDétail technique : " + first + "\n"), std::string::npos) << s.dialog.text();
  // The last failure is the default browser's: no command for it here.
  EXPECT_NE(s.dialog.text().find(
                "\ndefault browser (xdg-open): exec: \"xdg-open\": executable file not found in $PATH"),
            std::string::npos)
      << s.dialog.text();
  // After the address and how the launcher ends, the fatal error as the dialog shows it.
  const std::string fatal = title + s.dialog.text() + "\n";
  ASSERT_GE(o.err.size(), fatal.size()) << o.err;
  EXPECT_EQ(o.err.substr(o.err.size() - fatal.size()), fatal) << o.err;
  EXPECT_EQ(slurp(s.t / "data/browser.log").rfind("== " + s.t / "browser" + "\n[9:9:", 0), 0u);
  const std::string log = s.log();
  EXPECT_NE(log.find("] serving http://127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("] window: " + first), std::string::npos) << log;
  EXPECT_NE(log.find("] fatal error: " + french), std::string::npos) << log;
}

// The real Chromium refuses to run as root without its sandbox, which the launcher never
// switches off: under a virtual display, as root, the launcher must end with that reason.
TEST(LauncherFailure, RealChromiumAsRootEndsTheLauncherWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs only as root (Chromium's refusal is the point)";
  if (!exists("/usr/bin/chromium")) GTEST_SKIP() << "Chromium is not installed at /usr/bin/chromium";
  if (!exists("/usr/bin/Xvfb")) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
  // The server picks a free display and writes its number on standard output.
  Child xvfb({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  const std::string display = xvfb.readLine();
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  Sandbox s;
  writeBaseline(s.t / "root");
  Child child({launcher, "-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data"},
              s.env({"DISPLAY=:" + display.substr(0, display.find('\n')), "TAMBLE_BROWSER=/usr/bin/chromium"}));
  Outcome o = finishWithin(s, child, 120s);
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string reason = "Running as root without --no-sandbox is not supported.";
  EXPECT_EQ(s.dialog.text().rfind("Le jeu ne peut pas s'ouvrir : les navigateurs refusent de s'ouvrir pour "
                                  "l'administrateur (root).",
                                  0),
            0u)
      << s.dialog.text();
  EXPECT_NE(s.dialog.text().find("\nDétail technique : /usr/bin/chromium: exit status 1: " + reason),
            std::string::npos)
      << s.dialog.text();
  EXPECT_NE(o.err.find(reason), std::string::npos) << o.err;
  EXPECT_NE(slurp(s.t / "data/browser.log").find(reason), std::string::npos);
}

// The run log of a launcher with updating on: its start, the address served, a check's error,
// its end. A log at its bound moves aside for the new one.
TEST(LauncherFailure, RunLogTellsWhatHappenedWithinItsBound) {
  Sandbox s;
  writeBaseline(s.t / "root");
  const std::string old = "an old line\n" + std::string(256 * 1024 - 100, '.') + "\n";
  writeFile(s.t / "data/tamblewick.log", old);
  int closedPort = 0;  // nothing listens there: the check fails
  {
    LoopbackListener l;
    closedPort = l.port();
  }
  const std::string base = "http://joe:s3cret@127.0.0.1:" + std::to_string(closedPort) + "/x";
  Child child({keyedLauncher, "-serve-only", "-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data",
               "-update-base", base},
              s.env());
  const std::string line = child.readLine();
  const int port = urlPort(line);
  ASSERT_GT(port, 0) << line;
  (void)httpGet(port, "/__check");
  const Waited failed = waitUntil("the check's error in the run log",
                                  [&] { return s.log().find("update check: error") != std::string::npos; },
                                  [&] { return "tamblewick.log:\n" + s.log(); });
  EXPECT_TRUE(failed) << failed;
  ::kill(child.pid(), SIGINT);
  EXPECT_EQ(finishWithin(s, child, 60s).status, 0);
  EXPECT_EQ(slurp(s.t / "data/tamblewick.log.1"), old);
  const std::string log = s.log();
  EXPECT_NE(log.find("] start: launcher version 1 at " + fs::canonical(keyedLauncher).string() + ", data folder " +
                     s.t / "data"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(", serve only, update bases http://127.0.0.1:" + std::to_string(closedPort) + "/x\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] serving http://127.0.0.1:" + std::to_string(port) + "/index.html\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] update check: checking\n"), std::string::npos) << log;
  // The error as the updater wrote it, with the URL it failed on (less its user name and password).
  const size_t error = log.find("] update check: error: ");
  ASSERT_NE(error, std::string::npos) << log;
  const std::string errorLine = log.substr(error, log.find('\n', error) - error);
  EXPECT_NE(errorLine.find("http://127.0.0.1:" + std::to_string(closedPort) + "/x/updates/manifest.json"),
            std::string::npos)
      << errorLine;
  EXPECT_NE(log.find("] end\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_LE(log.size(), 4096u);
}

}  // namespace
}  // namespace tw
