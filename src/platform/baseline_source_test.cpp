#include "platform/baseline_source.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include "base/file_util.h"
#include "testing/child_process.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/stand_ins.h"

#include "testing/pipe_unblocker.h"

namespace tw::platform {
namespace {

using tw::testing::TempDir;
using tw::testing::writeFile;

void writeBaseline(const std::string& folder, const std::string& tag) {
  writeFile(folder + "/baseline.json", tag);
  writeFile(folder + "/game/index.html", "<html>" + tag);
}

TEST(BaselineSource, MissingTextIsTheFrenchOne) {
  EXPECT_EQ(std::string(baselineMissing),
            "Les fichiers du jeu sont introuvables à côté du programme (dossier « game » et baseline.json).");
  EXPECT_EQ(sizeof(baselineMissing) - 1, 99u);
}

// The player is told that the game is incomplete and to reinstall it, and where this
// platform's install puts it (the app bundle's Resources folder is no Linux folder); the
// developer's option comes last. A developer who named a folder is told what it lacks.
TEST(BaselineSource, MissingMessageSaysWhatToDo) {
  const std::string head = baselineMissing;
  const OwnPath own{"/opt/tw/bin/tamblewick", true};
  EXPECT_EQ(baselineCandidates("", own),
            (std::vector<std::string>{"/opt/tw/Resources", "/opt/tw/bin", "/opt/tw/share/tamblewick"}));
  EXPECT_EQ(baselineCandidates("/g", own), std::vector<std::string>{"/g"});
  EXPECT_EQ(baselineCandidates("", OwnPath{"tamblewick", false}), std::vector<std::string>{});
  const std::string developers =
      "\nPour les développeurs : ces fichiers peuvent aussi se trouver dans le dossier du programme, ou dans un "
      "dossier donné par l'option -game-root.";
  EXPECT_EQ(baselineMissingMessage("", own),
            "Le jeu est incomplet : réinstallez-le.\n" + head + "\nEmplacement attendu :\n  " +
                cleanPath("/opt/tw/bin/" + installedBaselineFolder()) + developers);
  EXPECT_EQ(baselineMissingMessage("", OwnPath{"tamblewick", false}),
            "Le jeu est incomplet : réinstallez-le.\n" + head + "\nLe dossier du programme est inconnu." + developers);
  EXPECT_EQ(baselineMissingMessage("/nonexistent", own),
            head +
                "\nDossier examiné :\n  /nonexistent\n"
                "Le dossier donné par l'option -game-root doit contenir le dossier « game » et baseline.json.");
  const std::string relative = baselineMissingMessage("rel/x", own);
  EXPECT_EQ(relative, head + "\nDossier examiné :\n  " + (std::filesystem::current_path() / "rel/x").string() +
                          "\nLe dossier donné par l'option -game-root doit contenir le dossier « game » et "
                          "baseline.json.");
}

TEST(BaselineSource, Candidates) {
  // Layout: t/App/Contents/MacOS/tamblewick, Resources at t/App/Contents/Resources, and the
  // share folder of an install into a prefix at t/App/Contents/share/tamblewick.
  struct Case {
    const char* name;
    std::vector<std::string> baselines;  // folders (relative to t) holding a complete baseline
    std::vector<std::string> broken;     // folders with baseline.json but game/index.html a folder
    std::string gameRoot;                // relative to t; empty: not set
    bool ownOk;
    std::string want;  // the tag of the accepted baseline; empty: the French error
  } cases[] = {
      {"resources preferred", {"App/Contents/Resources", "App/Contents/MacOS"}, {}, "", true, "App/Contents/Resources"},
      {"program folder", {"App/Contents/MacOS"}, {}, "", true, "App/Contents/MacOS"},
      {"broken resources skipped", {"App/Contents/MacOS"}, {"App/Contents/Resources"}, "", true, "App/Contents/MacOS"},
      {"nothing", {}, {}, "", true, ""},
      {"only broken", {}, {"App/Contents/MacOS"}, "", true, ""},
      {"game root alone", {"App/Contents/Resources", "elsewhere"}, {}, "elsewhere", true, "elsewhere"},
      {"game root without baseline", {"App/Contents/Resources", "App/Contents/MacOS"}, {}, "empty", true, ""},
      {"game root with own path unknown", {"elsewhere"}, {}, "elsewhere", false, "elsewhere"},
      {"own path unknown", {"App/Contents/MacOS"}, {}, "", false, ""},
      {"installed share folder", {"App/Contents/share/tamblewick"}, {}, "", true, "App/Contents/share/tamblewick"},
      {"program folder before share", {"App/Contents/MacOS", "App/Contents/share/tamblewick"}, {}, "", true,
       "App/Contents/MacOS"},
      {"share after two broken", {"App/Contents/share/tamblewick"}, {"App/Contents/Resources", "App/Contents/MacOS"}, "",
       true, "App/Contents/share/tamblewick"},
      {"broken share", {}, {"App/Contents/share/tamblewick"}, "", true, ""},
      {"game root hides share", {"App/Contents/share/tamblewick"}, {}, "empty", true, ""},
  };
  for (const auto& c : cases) {
    TempDir t;
    std::filesystem::create_directories(t / "App/Contents/MacOS");
    std::filesystem::create_directories(t / "empty");
    writeFile(t / "App/Contents/MacOS/tamblewick", "x", 0755);
    for (const auto& b : c.baselines) writeBaseline(t / b, b);
    for (const auto& b : c.broken) {
      writeFile(t / b + "/baseline.json", "broken");
      std::filesystem::create_directories(t / b + "/game/index.html");
    }
    OwnPath own{t / "App/Contents/MacOS/tamblewick", c.ownOk};
    auto got = baselineSourceFor(c.gameRoot.empty() ? "" : t / c.gameRoot, own);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text, baselineMissing) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name;
      EXPECT_EQ(got->manifest, c.want) << c.name;
      EXPECT_EQ(got->game.root(), t / c.want + "/game") << c.name;
    }
  }
}

// A baseline.json that is not a regular file is unreadable: no wait on a named pipe, no
// endless read from a device.
TEST(BaselineSource, ManifestThatIsNotARegularFileIsMissing) {
  for (const char* kind : {"pipe", "device"}) {
    TempDir t;
    writeBaseline(t / "root", "root");
    const std::string at = t / "root/baseline.json";
    std::filesystem::remove(at);
    if (std::string(kind) == "pipe") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", at);
    }
    tw::testing::PipeUnblocker unblock(at);
    auto got = baselineSourceFor(t / "root", OwnPath{});
    ASSERT_FALSE(got.ok()) << kind;
    EXPECT_EQ(got.error().text, baselineMissing) << kind;
  }
}

// An install into a prefix: PREFIX/bin/tamblewick finds PREFIX/share/tamblewick, also when it
// is started through a link elsewhere (the own path is the link's target).
TEST(BaselineSource, InstalledIntoAPrefix) {
  TempDir t;
  writeFile(t / "prefix/bin/tamblewick", "x", 0755);
  writeBaseline(t / "prefix/share/tamblewick", "installed");
  auto got = baselineSourceFor("", OwnPath{t / "prefix/bin/tamblewick", true});
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->manifest, "installed");
  EXPECT_EQ(got->game.root(), t / "prefix/share/tamblewick/game");
}

TEST(BaselineSource, IndexThroughALinkAndRelativeGameRoot) {
  TempDir t;
  writeFile(t / "real/index.html", "<html>");
  writeFile(t / "base/baseline.json", "{}");
  std::filesystem::create_directories(t / "base/game");
  std::filesystem::create_symlink(t / "real/index.html", t / "base/game/index.html");
  std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  auto got = baselineSourceFor("base", OwnPath{});
  ASSERT_EQ(::chdir(before.c_str()), 0);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->game.root(), "base/game");
  // A dangling link counts as missing.
  std::filesystem::remove(t / "real/index.html");
  EXPECT_FALSE(baselineSourceFor(t / "base", OwnPath{}).ok());
}

}  // namespace
}  // namespace tw::platform
