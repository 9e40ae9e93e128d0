// The app for players, assembled by the same script as the app-bundle target, and the
// launcher started from inside it serving the demo game.
#include <gtest/gtest.h>

#include <filesystem>
#include <signal.h>

#include <chrono>
#include <thread>

#include "base/sha256.h"
#include "manifest/manifest.h"
#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace tw {
namespace {

using testing::slurp;
using testing::TempDir;

const std::string sourceDir = TAMBLE_SOURCE_DIR;
const std::string demoGame = sourceDir + "/examples/demo/game";

// Assembles the app into `bundle` as the app-bundle target does (the demo's names unless others
// are given as -D options).
testing::Outcome assemble(const std::string& bundle, const std::string& game, std::vector<std::string> names = {}) {
  std::vector<std::string> command = {TAMBLE_CMAKE_COMMAND, "-DLAUNCHER=" TAMBLE_LAUNCHER_EXE, "-DPUBLISH=" TAMBLE_PUBLISH_EXE,
                                      "-DGAME_DIR=" + game, "-DBUNDLE=" + bundle,
                                      "-DBASELINE_ARGS=--version;1;--name;Verdane 1;--date;2026-12-17"};
  command.insert(command.end(), names.begin(), names.end());
  command.push_back("-P");
  command.push_back(sourceDir + "/packaging/app_bundle.cmake");
  return testing::runProgram(command);
}

// The property list's keys that name and number the app, one line.
std::string plistNames(const std::string& app) {
  auto plist = testing::runProgram(
      {"python3", "-c",
       "import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb')); "
       "print(*(p.get(k) for k in ('CFBundleName', 'CFBundleDisplayName', 'CFBundleExecutable', "
       "'CFBundleIdentifier', 'CFBundleShortVersionString', 'CFBundleVersion', 'CFBundleIconFile')), sep='|')",
       app + "/Contents/Info.plist"});
  EXPECT_EQ(plist.status, 0) << plist.err;
  return plist.out;
}

TEST(AppBundle, HoldsTheLauncherTheGameAndItsBaseline) {
  TempDir t;
  const std::string app = t / "Tamblewick.app";
  auto r = assemble(app, demoGame);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  struct stat st {};
  ASSERT_EQ(::stat((app + "/Contents/MacOS/tamblewick").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(slurp(app + "/Contents/MacOS/tamblewick"), slurp(TAMBLE_LAUNCHER_EXE));

  // The baseline is the tool's manifest of the game, and every file it names is in the bundle.
  auto m = testing::runProgram({TAMBLE_PUBLISH_EXE, "manifest", demoGame, "--version", "1", "--name", "Verdane 1", "--date",
                              "2026-12-17"});
  ASSERT_EQ(m.status, 0) << m.err;
  const std::string baseline = slurp(app + "/Contents/Resources/baseline.json");
  EXPECT_EQ(baseline, m.out);
  auto parsed = parseManifest(baseline);
  ASSERT_TRUE(parsed) << parsed.error().text;
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app + "/Contents/Resources/game")) {
    files += e.is_regular_file();
  }
  EXPECT_EQ(files, (*parsed)->Files.size());
  for (const auto& f : (*parsed)->Files) {
    EXPECT_EQ(sha256Hex(slurp(app + "/Contents/Resources/game/" + f.P)), f.H) << f.P;
  }

  // A well-formed property list with the demo's names.
  EXPECT_EQ(plistNames(app), "Tamblewick|Tamblewick|tamblewick|com.example.tamblewick|1|1|None\n");
}

// Another game's app: every name and number comes from the options, none is the demo's.
TEST(AppBundle, CarriesAnotherGamesNames) {
  TempDir t;
  const std::string app = t / "Lumen Lamp.app";
  testing::writeFile(t / "icon.icns", "icns");
  auto r = assemble(app, sourceDir + "/examples/lumen/game",
                    {"-DAPP_NAME=Lumen Lamp", "-DAPP_ID=lumen", "-DBUNDLE_ID=com.example.lumen", "-DVERSION=3",
                     "-DBUILD_VERSION=2", "-DICON=" + t / "icon.icns"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(slurp(app + "/Contents/MacOS/lumen"), slurp(TAMBLE_LAUNCHER_EXE));
  EXPECT_FALSE(std::filesystem::exists(app + "/Contents/MacOS/tamblewick"));
  EXPECT_EQ(slurp(app + "/Contents/Resources/Lumen Lamp.icns"), "icns");
  EXPECT_EQ(plistNames(app), "Lumen Lamp|Lumen Lamp|lumen|com.example.lumen|3|2|Lumen Lamp\n");
}

TEST(AppBundle, RefusesAGameTheLauncherWouldRefuse) {
  TempDir t;
  testing::writeFile(t / "game/index.html", "x");
  testing::writeFile(t / "game/.DS_Store", "x");
  auto r = assemble(t / "Tamblewick.app", t / "game");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(".DS_Store: hidden file or folder"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(t / "Tamblewick.app/Contents/Resources/baseline.json"));
}

TEST(AppBundle, LauncherStartedFromTheAppServesTheGame) {
  TempDir t;
  const std::string app = t / "Tamblewick.app";
  auto r = assemble(app, demoGame);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // serve-only prints the game's address and serves until interrupted.
  testing::Child launcher(
      {app + "/Contents/MacOS/tamblewick", "-serve-only", "-no-update", "-port", "0", "-data-dir", t / "data"});
  std::string line = launcher.readLine();
  if (!line.empty() && line.back() == '\n') line.pop_back();

  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << "printed: " << line;
  int port = std::stoi(line.substr(prefix.size()));
  EXPECT_EQ(line, prefix + std::to_string(port) + "/index.html");

  testing::Reply index = testing::httpGet(port, "/index.html");
  EXPECT_EQ(index.status, 200) << index.statusLine;
  EXPECT_NE(index.body.find("<title>Verdane : la cueillette</title>"), std::string::npos);
  testing::Reply script = testing::httpGet(port, "/game.js");
  EXPECT_EQ(script.status, 200) << script.statusLine;
  EXPECT_EQ(script.body, slurp(demoGame + "/game.js"));

  // Interrupted, it ends; one that does not is killed with the Child.
  ::kill(launcher.pid(), SIGINT);
  const testing::Waited ended = testing::waitUntil("the launcher to end on SIGINT", [&] { return !launcher.running(); });
  EXPECT_TRUE(ended) << ended;
}

}  // namespace
}  // namespace tw
