// The launcher as a real process: its command line, its start-up and its endings.
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>

#include "app/command_line.h"
#include "base/sha256.h"
#include "base/build_info.h"
#include "platform/platform.h"
#include "testing/child_process.h"
#include "testing/environment.h"
#include "testing/fault_server.h"
#include "testing/files.h"
#include "testing/launcher_fixtures.h"
#include "testing/loopback.h"
#include "testing/stand_ins.h"
#include "testing/wait.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;

const std::string launcher = LAUNCHER;

using Sandbox = LauncherSandbox;

// The launcher run to its end in the sandbox with `args`.
Outcome runLauncher(const Sandbox& s, std::vector<std::string> args, const std::string& program = launcher) {
  args.insert(args.begin(), program);
  return s.run(args);
}

// The launcher started in window mode with `browser` as its browser, once that browser has
// run: it wrote `record`. A browser that ends at once leaves the launcher watching the pings;
// the test stops it from outside.
Child startWithBrowser(const Sandbox& s, const std::vector<std::string>& argv, const std::string& browser,
                       const std::string& record) {
  Child child(argv, s.env({"TAMBLE_BROWSER=" + browser}));
  const Waited w = waitUntil(
      "the browser to be started (" + record + ")", [&] { return !slurp(record).empty(); },
      [&] {
        return "launcher running: " + std::to_string(child.running()) + "\ntamblewick.log:\n" + s.log() +
               "browser.log:\n" + slurp(s.t / "data/browser.log");
      });
  if (!w) {
    ::kill(child.pid(), SIGKILL);
    throw std::runtime_error(w.text + "\nlauncher's standard error:\n" + child.finish().err);
  }
  return child;
}

TEST(LauncherProcess, CommandLine) {
  const std::string usage = usageText(launcher);
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"-version"}, 0, "1\n", ""},
      {{"--version=true", "stray", "-nope"}, 0, "1\n", ""},
      {{"-h"}, 0, "", usage},
      {{"--help", "-version"}, 0, "", usage},
      {{"-version", "-nope"}, 2, "", "flag provided but not defined: -nope\n" + usage},
      {{"-port", "x", "-version"}, 2, "", "invalid value \"x\" for flag -port: parse error\n" + usage},
      {{"-serve-only=maybe"}, 2, "", "invalid boolean value \"maybe\" for -serve-only: parse error\n" + usage},
      {{"-game-root"}, 2, "", "flag needs an argument: -game-root\n" + usage},
      {{"-x=1"}, 2, "", "flag provided but not defined: -x\n" + usage},
  };
  for (const auto& c : cases) {
    Sandbox s;
    LoopbackListener held;
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "-port=" + std::to_string(held.port()));  // a busy port, never probed here
    Outcome o = runLauncher(s, args);
    EXPECT_EQ(o.status, c.status) << c.args[0];
    EXPECT_EQ(o.out, c.out) << c.args[0];
    EXPECT_EQ(o.err, c.err) << c.args[0];
    EXPECT_TRUE(s.homeUntouched()) << c.args[0];
    EXPECT_FALSE(held.connected()) << c.args[0];
    EXPECT_EQ(s.dialog.text(), "") << c.args[0];
  }
}

TEST(LauncherProcess, VersionLeavesLeftoversAlone) {
  Sandbox s;
  fs::create_directories(s.t / "app");
  fs::copy_file(launcher, s.t / "app/tamblewick");
  writeFile(s.t / "app/tamblewick.old", "old");
  Outcome o = runLauncher(s, {"-version"}, s.t / "app/tamblewick");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "1\n");
  EXPECT_TRUE(exists(s.t / "app/tamblewick.old"));
  EXPECT_TRUE(s.homeUntouched());
}

TEST(LauncherProcess, MissingOrBrokenBaselineEndsThroughTheDialog) {
  const std::string missing =
      "Les fichiers du jeu sont introuvables à côté du programme (dossier « game » et baseline.json).";
  // French first, saying what to do; the parser's English after it.
  const std::string damaged =
      "Le jeu embarqué est illisible : son fichier baseline.json est abîmé. Réinstallez le jeu.\n"
      "Détail technique : ";
  struct Case {
    const char* name;
    std::string baselineJson;  // empty: no baseline at all
    std::string textPrefix;
  } cases[] = {
      {"missing", "", missing},
      {"not json", "{", damaged + "manifest: "},
      {"bad schema", "{\"schema\":2,\"version\":1}", damaged + "manifest: unknown schema or version"},
  };
  for (const auto& c : cases) {
    Sandbox s;
    fs::create_directories(s.t / "root");
    if (!c.baselineJson.empty()) {
      writeBaseline(s.t / "root");
      writeFile(s.t / "root/baseline.json", c.baselineJson);
    }
    LoopbackListener held;
    Outcome o = runLauncher(s, {"-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data"});
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, "Tamblewick : Verdane: " + s.dialog.text() + "\n") << c.name;
    EXPECT_EQ(s.dialog.text().rfind(c.textPrefix, 0), 0u) << c.name << ": " << s.dialog.text();
    if (c.baselineJson.empty()) {
      EXPECT_EQ(s.dialog.text(), missing + "\nDossier examiné :\n  " + s.t / "root" +
                                    "\nLe dossier donné par l'option -game-root doit contenir le dossier « game » et "
                                    "baseline.json.");
    }
    EXPECT_TRUE(s.homeUntouched()) << c.name;
  }
}

TEST(LauncherProcess, ServeOnlyPrintsTheAddressAndEndsOnInterrupt) {
  Sandbox s;
  writeBaseline(s.t / "root");
  Serving serving(s, {launcher, "-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data"});
  ASSERT_GT(serving.port(), 0) << serving.seen();
  Reply id = httpGet(serving.port(), "/__tamblewick");
  EXPECT_EQ(id.body, build::identity);
  Reply page = httpGet(serving.port(), "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<p>jeu</p>"), std::string::npos);
  Outcome o = serving.stop();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, serving.line);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(s.dialog.text(), "");
}

// Idle connections held by another local program do not keep the game from its files: the
// launcher raises its descriptor limit at start-up, so 300 idle connections against a soft
// limit of 256 leave the index page answered.
TEST(LauncherProcess, IdleConnectionsUnderALowDescriptorLimitLeaveTheGameServed) {
  Sandbox s;
  writeBaseline(s.t / "root");
  Serving serving(s, {launcher, "-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data"}, "",
                  {"/usr/bin/prlimit", "--nofile=256:", "--"});
  ASSERT_GT(serving.port(), 0) << serving.seen();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<Client>(serving.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // Each idle connection held by the server (a bounded wait: the client reads for a minute).
  ASSERT_TRUE(idle.back()->send("GET /__alive HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
  EXPECT_EQ(idle.back()->read().status, 204);
  Reply page = httpGet(serving.port(), "/index.html");
  EXPECT_EQ(page.status, 200) << serving.seen(s.t / "data");
  EXPECT_NE(page.body.find("<p>jeu</p>"), std::string::npos);
}

// When the system allows no more descriptors (a hard limit the launcher cannot raise), a
// request is answered 503 with Retry-After, never 404 and never left unanswered; once the
// idle connections go, the game is served again.
TEST(LauncherProcess, NoDescriptorLeftAnswers503AndRecovers) {
#ifdef TAMBLE_SANITIZED
  // The sanitizers' runtime needs descriptors of its own, which a limit this low takes away.
  GTEST_SKIP() << "not under a sanitizer";
#endif
  Sandbox s;
  writeBaseline(s.t / "root");
  Serving serving(s, {launcher, "-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data"}, "",
                  {"/usr/bin/prlimit", "--nofile=64:64", "--"});
  ASSERT_GT(serving.port(), 0) << serving.seen();
  std::vector<std::unique_ptr<Client>> idle;
  for (int i = 0; i < 100; ++i) idle.push_back(std::make_unique<Client>(serving.port()));
  Reply busy = httpGet(serving.port(), "/index.html");
  EXPECT_EQ(busy.status, 503) << serving.seen(s.t / "data");
  EXPECT_EQ(busy.header("Retry-After"), "1");
  idle.clear();
  const Waited served = waitUntil("the index page served again", [&] { return httpGet(serving.port(), "/index.html").status == 200; },
                                  [&] { return serving.seen(s.t / "data"); });
  EXPECT_TRUE(served) << served;
}

// The first start of an app downloaded on macOS: the system adds a process serial number
// before the options. The program in an app bundle's layout serves the game all the same.
TEST(LauncherProcess, TheFirstStartOfADownloadedAppServesTheGame) {
  Sandbox s;
  const std::string program = s.t / "Tamblewick.app/Contents/MacOS/tamblewick";
  fs::create_directories(s.t / "Tamblewick.app/Contents/MacOS");
  fs::copy_file(launcher, program);
  writeBaseline(s.t / "Tamblewick.app/Contents/Resources");
  Child child({program, "-psn_0_1234567", "-port", "0", "-serve-only"}, s.env());
  const std::string line = child.readLine();
  ASSERT_GT(urlPort(line), 0) << line << child.finish().err;
  Reply page = httpGet(urlPort(line), "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<p>jeu</p>"), std::string::npos);
  ::kill(child.pid(), SIGINT);
  Outcome o = child.finish();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(s.dialog.text(), "");
}

TEST(LauncherProcess, BusyOrImpossiblePortGivesAPortOfTheSystemsChoosing) {
  LoopbackListener held;  // another program that never answers
  for (const std::string& port : {std::to_string(held.port()), std::string("70000"), std::string("-1")}) {
    Sandbox s;
    writeBaseline(s.t / "root");
    Serving serving(s, {launcher, "-port", port, "-game-root", s.t / "root", "-data-dir", s.t / "data"});
    EXPECT_GT(serving.port(), 0) << port << ": " << serving.seen();
    EXPECT_NE(serving.port(), held.port()) << port;
    EXPECT_EQ(httpGet(serving.port(), "/__tamblewick").body, build::identity);
    EXPECT_EQ(serving.stop().status, 0) << port;
  }
}

TEST(LauncherProcess, AnotherCopyServingGetsTheWindow) {
  Sandbox s;
  writeBaseline(s.t / "root");
  Serving first(s, {launcher, "-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data"});
  ASSERT_GT(first.port(), 0) << first.seen();
  // The second copy needs no baseline: it only shows the first one's address.
  Serving second(s, {launcher, "-port", std::to_string(first.port()), "-game-root", s.t / "nowhere", "-data-dir",
                     s.t / "data2"});
  EXPECT_EQ(second.line, first.line);
  Outcome o = second.stop();
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(s.dialog.text(), "");
  EXPECT_EQ(first.stop().status, 0);
}

// The program installed as an application bundle: App/Contents/MacOS/tamblewick with the
// baseline in App/Contents/Resources, started through a symbolic link or by a relative path.
TEST(LauncherProcess, FindsTheBaselineBesideTheProgram) {
  Sandbox s;
  const std::string macos = s.t / "App/Contents/MacOS";
  fs::create_directories(macos);
  fs::copy_file(launcher, macos + "/tamblewick");
  writeBaseline(s.t / "App/Contents/Resources");
  // A broken baseline in the program folder: it would fail if it were chosen.
  writeFile(macos + "/baseline.json", "{");
  writeFile(macos + "/game/index.html", "x");
  fs::create_directories(s.t / "links");
  fs::create_symlink(macos + "/tamblewick", s.t / "links/tamblewick");

  struct Start {
    std::string program, cwd;
  } starts[] = {
      {s.t / "links/tamblewick", ""},
      {"./tamblewick", macos},
      {"../MacOS/./tamblewick", macos},
  };
  for (const auto& start : starts) {
    writeFile(macos + "/tamblewick.old", "old");
    writeFile(macos + "/tamblewick.new.part", "part");
    Serving serving(s, {start.program, "-port=0", "-data-dir", s.t / "data"}, start.cwd);
    EXPECT_GT(serving.port(), 0) << start.program << ": " << serving.seen() << s.dialog.text();
    EXPECT_EQ(serving.stop().status, 0);
    EXPECT_FALSE(exists(macos + "/tamblewick.old")) << start.program;
    EXPECT_FALSE(exists(macos + "/tamblewick.new.part")) << start.program;
  }

  // A baseline beside the link only is not the program's.
  writeBaseline(s.t / "links");
  fs::remove_all(s.t / "App/Contents/Resources");
  fs::remove_all(macos + "/game");
  Outcome o = runLauncher(s, {"-port=0", "-data-dir", s.t / "data"}, s.t / "links/tamblewick");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(s.dialog.text(),
            "Le jeu est incomplet : réinstallez-le.\n"
            "Les fichiers du jeu sont introuvables à côté du programme (dossier « game » et baseline.json).\n"
            "Emplacement attendu :\n  " +
                s.t / "App/Contents/share/tamblewick" +
                "\nPour les développeurs : ces fichiers peuvent aussi se trouver dans le dossier du programme, ou dans "
                "un dossier donné par l'option -game-root.");
}

TEST(LauncherProcess, DataFolderIsPublishedToTheBrowser) {
  // The window step's browser sees TAMBLE_DATA_DIR: the data-dir value, else the default
  // folder under HOME. A stand-in browser records it.
  for (bool given : {true, false}) {
    Sandbox s;
    writeBaseline(s.t / "root");
    writeFile(s.t / "browser",
              "#!/bin/sh\nprintf '%s' \"$TAMBLE_DATA_DIR\" > '" + s.t / "seen-data-dir" + "'\n", 0755);
    std::vector<std::string> args = {launcher, "-port=0", "-game-root", s.t / "root"};
    if (given) args.insert(args.end(), {"-data-dir", "relative/data"});
    Child child = startWithBrowser(s, args, s.t / "browser", s.t / "seen-data-dir");
    ::kill(child.pid(), SIGKILL);
    child.finish();
    ScopedEnv home("HOME", s.t / "home");
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(slurp(s.t / "seen-data-dir"), given ? "relative/data" : platform::defaultDataDir());
  }
}

// A program that answers the identity text at every path, /__proof included: not a copy of
// the launcher, whatever it says. The game is served on a port of the system's choosing.
TEST(LauncherProcess, TheIdentityTextAloneIsNotACopy) {
  FaultServer impostor([](const FaultRequest&) { return FaultServer::ok(build::identity); });
  Sandbox s;
  writeBaseline(s.t / "root");
  Serving serving(s, {launcher, "-port", std::to_string(impostor.port()), "-game-root", s.t / "root", "-data-dir",
                      s.t / "data"});
  EXPECT_GT(serving.port(), 0) << serving.seen();
  EXPECT_NE(serving.port(), impostor.port());
  EXPECT_EQ(httpGet(serving.port(), "/index.html").status, 200);
  EXPECT_EQ(serving.stop().status, 0);
}

// One data folder, one server. With the preferred port held by another program, two starts on
// one data folder would fall back to two ports; the second shows the first one's game instead,
// at the address the first recorded, and leaves its downloads alone. Once neither runs, the
// next start owns the folder again and cleans up.
TEST(LauncherProcess, ASecondStartOnADataFolderShowsTheCopyServingIt) {
  Sandbox s;
  writeBaseline(s.t / "root");
  LoopbackListener foreign;  // holds the preferred port and never answers
  const std::vector<std::string> args = {launcher, "-port", std::to_string(foreign.port()), "-game-root", s.t / "root",
                                         "-data-dir", s.t / "data"};
  Serving first(s, args);
  ASSERT_GT(first.port(), 0) << first.seen();
  EXPECT_NE(first.port(), foreign.port());
  // What the first copy's updater has fetched so far: a verified blob and a partial download.
  const std::string blob = s.t / "data/content/files" + "/" + sha256Hex("a newer file");
  const std::string part = s.t / "data/content/tmp" + "/" + sha256Hex("another") + ".part";
  writeFile(blob, "a newer file");
  writeFile(part, "anot");

  // Window mode: a stand-in browser records the address it was given and ends; the second start
  // ends with it, having served nothing (if it served, it would watch the page's pings: it is
  // stopped from outside then).
  writeRecorder(s.t / "browser", s.t / "browser-args");
  Child second = startWithBrowser(s, args, s.t / "browser", s.t / "browser-args");
  const std::vector<std::string> browserArgs = recordedArgs(s.t / "browser-args");
  ASSERT_FALSE(browserArgs.empty());
  EXPECT_EQ(browserArgs[0] + "\n", "--app=" + first.line);
  const Waited ended = waitUntil("the second start to end with its browser", [&] { return !second.running(); });
  EXPECT_TRUE(ended) << ended;
  if (second.running()) ::kill(second.pid(), SIGKILL);
  Outcome secondEnd = second.finish();
  EXPECT_EQ(secondEnd.status, 0) << secondEnd.err;
  EXPECT_EQ(secondEnd.out, "");
  const std::string firstUrl = first.line.substr(0, first.line.size() - 1);
  EXPECT_NE(secondEnd.err.find("another copy at " + firstUrl), std::string::npos) << secondEnd.err;

  // Serve-only: the first copy's address.
  Serving third(s, args);
  EXPECT_EQ(third.line, first.line);
  EXPECT_EQ(third.stop().status, 0);
  EXPECT_TRUE(exists(blob));
  EXPECT_TRUE(exists(part));
  EXPECT_EQ(first.stop().status, 0);

  Serving next(s, args);
  ASSERT_GT(next.port(), 0) << next.seen();
  EXPECT_FALSE(exists(blob));
  EXPECT_FALSE(exists(part));
  EXPECT_EQ(next.stop().status, 0);
}

// In window mode the terminal learns the game's address and how the launcher ends (on standard
// error: standard output stays empty).
TEST(LauncherProcess, WindowModeTellsTheTerminalWhereTheGameIs) {
  Sandbox s;
  writeBaseline(s.t / "root");
  // A browser that hands the page on and ends at once: the launcher then watches the pings and
  // is stopped from outside.
  writeRecorder(s.t / "browser", s.t / "browser-args");
  Child child = startWithBrowser(s, {launcher, "-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data"},
                                 s.t / "browser", s.t / "browser-args");
  const std::vector<std::string> browserArgs = recordedArgs(s.t / "browser-args");
  ASSERT_FALSE(browserArgs.empty());
  ::kill(child.pid(), SIGKILL);
  Outcome o = child.finish();
  const std::string url = browserArgs[0].substr(std::string("--app=").size());
  EXPECT_EQ(urlPort(url + "\n") > 0, true) << url;
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("the game is served at " + url + "\n"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("closing that window ends the launcher"), std::string::npos) << o.err;
}

// A browser that keeps running after its window closed, as a Chromium-family browser with a
// profile of its own does on macOS: the stand-in loads the page, pings, says goodbye as a reload
// does, pings again for longer than the grace that follows a goodbye, says goodbye as a closed
// window does, then sleeps on. The launcher ends by itself after the second goodbye only, and
// the browser outlives it.
TEST(LauncherProcess, TheGameEndsWhenItsWindowClosesThoughTheBrowserRunsOn) {
  Sandbox s;
  writeBaseline(s.t / "root");
  const std::string fetch = "/usr/bin/curl -s -o /dev/null ";
  writeFile(s.t / "browser",
            "#!/bin/sh\n"
            "for a; do case \"$a\" in --app=*) url=${a#--app=};; esac; done\n"
            "base=${url%/index.html}\n"
            "printf '%s' $$ > '" + s.t / "browser.pid" + "'\n" +
                fetch + "\"$url\"\n" + fetch + "\"$base/__alive\"\n" + fetch + "-X POST \"$base/__gone\"\n" + fetch +
                "\"$url\"\n"
                "i=0; while [ $i -lt 12 ]; do " + fetch + "\"$base/__alive\"; /bin/sleep 1; i=$((i+1)); done\n" +
                fetch + "-X POST \"$base/__gone\"\n"
                ": > '" + s.t / "closed" + "'\n"
                "exec /bin/sleep 600\n",
            0755);
  if (!exists("/usr/bin/curl")) GTEST_SKIP() << "the stand-in browser needs /usr/bin/curl";
  Child child({launcher, "-port=0", "-game-root", s.t / "root", "-data-dir", s.t / "data"},
              s.env({"TAMBLE_BROWSER=" + s.t / "browser"}));
  const Waited ended = waitUntil("the launcher's end", [&] { return !child.running(); }, [&] { return s.log(); });
  const bool closedFirst = exists(s.t / "closed");
  const pid_t browser = exists(s.t / "browser.pid") ? static_cast<pid_t>(std::stol(slurp(s.t / "browser.pid"))) : 0;
  const bool browserRuns = browser > 0 && ::kill(browser, 0) == 0;
  if (browser > 0) ::kill(browser, SIGKILL);
  Outcome o = child.finish();
  ASSERT_TRUE(ended) << ended;
  EXPECT_TRUE(closedFirst) << "the launcher ended before the window closed";
  EXPECT_TRUE(browserRuns);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(s.dialog.text(), "");
  EXPECT_NE(s.log().find("runs on, but the page went away"), std::string::npos) << s.log();
}

// A user whose launcher the test runs, made with useradd and removed at the end of the scope.
// `name` is empty when it could not be made (`error` then says why).
struct TestUser {
  std::string name, home, error;
  uid_t uid = 0;
  gid_t gid = 0;
  TestUser(const std::string& wanted, const std::string& homeDir) {
    Outcome made = runProgram({"/usr/sbin/useradd", "--no-create-home", "--home-dir", homeDir, "--shell",
                               "/usr/sbin/nologin", "--user-group", wanted});
    if (made.status != 0) {
      error = made.err;
      return;
    }
    name = wanted;
    const passwd* pw = ::getpwnam(wanted.c_str());
    fs::create_directories(homeDir);
    if (pw == nullptr || ::chown(homeDir.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error = "no such user after useradd, or its home cannot be given to it";
      return;
    }
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    home = homeDir;
  }
  ~TestUser() {
    if (!name.empty()) (void)runProgram({"/usr/sbin/userdel", name});
  }
  bool ok() const { return !name.empty() && error.empty(); }
  // The program run as this user, with a home of its own and no data folder chosen.
  std::vector<std::string> as(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
                               "--clear-groups", "--"});
    return argv;
  }
  EnvChanges env() const {
    return {"HOME=" + home, "XDG_DATA_HOME", "TAMBLE_DATA_DIR", "TAMBLE_BROWSER", "PATH=/usr/bin:/bin"};
  }
};

// Two accounts on one computer: the second user's launcher finds the first user's copy on the
// preferred port. It must not show that copy's game (which ends when the first user quits, and
// keeps the game's saves in the first user's browser origin): it serves its own, from a data
// folder of its own. A second copy of the first user's, even on another data folder, is still
// shown the first copy's game.
TEST(LauncherProcess, AnotherUsersCopyIsNotAdopted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create two users with useradd";
  if (!exists("/usr/sbin/useradd") || !exists("/usr/bin/setpriv")) GTEST_SKIP() << "useradd or setpriv is missing";
  TempDir t;
  fs::permissions(t.path(), fs::perms(0755));
  fs::copy_file(launcher, t / "tamblewick");
  fs::permissions(t / "tamblewick", fs::perms(0755));
  writeBaseline(t / "root");
  const std::string stem = "tw" + std::to_string(::getpid() % 100000);
  TestUser a(stem + "a", t / "home-a"), b(stem + "b", t / "home-b");
  if (!a.ok() || !b.ok()) GTEST_SKIP() << "could not create the test users: " << a.error << b.error;

  Child first(a.as({t / "tamblewick", "-serve-only", "-port=0", "-game-root", t / "root"}), a.env());
  const std::string firstLine = first.readLine();
  const int port = urlPort(firstLine);
  ASSERT_GT(port, 0) << firstLine << first.finish().err;

  Child other(b.as({t / "tamblewick", "-serve-only", "-port", std::to_string(port), "-game-root", t / "root"}), b.env());
  const std::string otherLine = other.readLine();
  EXPECT_GT(urlPort(otherLine), 0) << otherLine;
  EXPECT_NE(otherLine, firstLine);
  EXPECT_TRUE(exists(b.home + "/.local/share/TamblewickVerdane/content")) << "no data folder of its own";
  if (urlPort(otherLine) > 0) {
    EXPECT_EQ(httpGet(urlPort(otherLine), "/index.html").status, 200);
  }

  Child again(a.as({t / "tamblewick", "-serve-only", "-port", std::to_string(port), "-game-root", t / "nowhere",
                    "-data-dir", a.home + "/other-data"}),
              a.env());
  EXPECT_EQ(again.readLine(), firstLine);

  for (Child* c : {&again, &other, &first}) {
    ::kill(c->pid(), SIGINT);
    Outcome o = c->finish();
    EXPECT_EQ(o.status, 0) << o.err;
  }
  // Each user's key is the user's own and closed to others.
  for (const TestUser* u : {&a, &b}) {
    struct stat st {};
    ASSERT_EQ(::stat((u->home + "/.local/share/TamblewickVerdane/user.key").c_str(), &st), 0) << u->name;
    EXPECT_EQ(st.st_uid, u->uid);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

}  // namespace
}  // namespace tw
