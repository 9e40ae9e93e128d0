#include "platform/platform_linux.h"

#include <gtest/gtest.h>

#include "platform/baseline_source.h"
#include "platform/platform.h"
#include "testing/child_process.h"
#include "testing/environment.h"
#include "testing/error_text.h"
#include "testing/files.h"
#include "testing/stand_ins.h"

namespace tw::platform {
namespace {

using namespace tw::testing;

TEST(LinuxPlatform, DataDir) {
  EXPECT_EQ(linux_pieces::dataDirFor("/xdg/data", "/home/p"), "/xdg/data/TamblewickVerdane");
  EXPECT_EQ(linux_pieces::dataDirFor("relative/xdg", "/home/p"), "/home/p/.local/share/TamblewickVerdane");
  EXPECT_EQ(linux_pieces::dataDirFor("", "/home/p/"), "/home/p/.local/share/TamblewickVerdane");
  EXPECT_EQ(linux_pieces::dataDirFor("", ""), ".local/share/TamblewickVerdane");
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", "/somewhere");
  EXPECT_EQ(defaultDataDir(), "/somewhere/.local/share/TamblewickVerdane");
}

// The game missing from an install into a prefix: the player is told of PREFIX/share/tamblewick,
// not of the macOS bundle's Resources folder.
TEST(LinuxPlatform, MissingGameNamesTheInstallsFolder) {
  const std::string text = baselineMissingMessage("", OwnPath{"/usr/bin/tamblewick", true});
  EXPECT_NE(text.find("\nEmplacement attendu :\n  /usr/share/tamblewick\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("Resources"), std::string::npos) << text;
}

TEST(LinuxPlatform, Browsers) {
  const std::vector<std::string> fixed = {
      "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/microsoft-edge", "/usr/bin/brave-browser",
      "/usr/bin/chromium",      "/usr/bin/chromium-browser",     "/snap/bin/chromium"};
  {
    ScopedEnv b("TAMBLE_BROWSER", "/opt/my browser/run");
    std::vector<std::string> want = {"/opt/my browser/run"};
    want.insert(want.end(), fixed.begin(), fixed.end());
    EXPECT_EQ(browsers(), want);
  }
  {
    ScopedEnv b("TAMBLE_BROWSER", "");
    EXPECT_EQ(browsers(), fixed);
  }
}

// fail() runs in a helper process: the message goes to standard error, then the dialog
// program found first on PATH is shown (a stand-in records its arguments and takes a moment
// before it is "dismissed"); the helper ends with status 1 only after the dialog ended.
TEST(LinuxPlatform, FailShowsTheFirstDialogProgramAndEndsWithOne) {
  const std::string message = "-Le jeu \"x\" a\\b\nligne 2 \xc2\xab \xc3\xa9 \xc2\xbb";
  const std::string inLatin1 = "-Le jeu \"x\" a\\b\nligne 2 \xab \xe9 \xbb";
  struct Case {
    std::vector<std::string> present;  // stand-ins on PATH
    std::string shown;                 // the one expected to run
    std::vector<std::string> args;
  } cases[] = {
      {{"zenity", "kdialog", "xmessage"},
       "zenity",
       {"--error", "--no-markup", "--title=Tamblewick : Verdane", "--text=" + message}},
      {{"kdialog", "xmessage"}, "kdialog", {"--title", "Tamblewick : Verdane", "--error", message}},
      {{"xmessage"},
       "xmessage",
       {"-center", "-buttons", "OK", "-default", "OK", "-title", "Tamblewick : Verdane", inLatin1}},
  };
  for (const auto& c : cases) {
    TempDir t;
    for (const auto& name : c.present)
      writeRecorder(t / ("bin/" + name), t / (name + ".args"),
                    "/bin/sleep 0.3; : > '" + t / (name + ".dismissed") + "'; exit 1");
    Outcome o = runProgram({FAIL_HELPER, message}, {"PATH=" + t / "bin"});
    EXPECT_EQ(o.status, 1) << c.shown;
    EXPECT_EQ(o.out, "") << c.shown;
    EXPECT_EQ(o.err, "Tamblewick : Verdane: " + message + "\n") << c.shown;
    EXPECT_EQ(recordedArgs(t / (c.shown + ".args")), c.args) << c.shown;
    EXPECT_TRUE(exists(t / (c.shown + ".dismissed"))) << c.shown;
    for (const auto& name : c.present) {
      if (name != c.shown) {
        EXPECT_FALSE(exists(t / (name + ".args"))) << name;
      }
    }
  }
}

// A dialog that cannot open (no display: it ends at once) changes nothing.
// Standard error has the message in every case, exactly once.
TEST(LinuxPlatform, FailWritesToStandardErrorWhateverTheDialogDoes) {
  struct Case {
    const char* name;
    std::string message;
    std::vector<std::string> present;  // stand-ins on PATH, each ending with `then`
    std::string then;
    bool emptyPath;
    std::string shown;  // empty: no dialog ran
  } cases[] = {
      {"no dialog program", "Impossible d'ouvrir \"x\"\nfin", {}, "", false, ""},
      {"empty PATH", "Impossible d'ouvrir \"x\"\nfin", {}, "", true, ""},
      {"zenity without a display", "Le jeu \xc3\xa0 c\xc3\xb4t\xc3\xa9", {"zenity"}, "exit 1", false, "zenity"},
      {"xmessage without a display", "c\xc5\x93ur", {"xmessage"}, "exit 1", false, "xmessage"},
  };
  for (const auto& c : cases) {
    TempDir t;
    for (const auto& name : c.present) writeRecorder(t / ("bin/" + name), t / (name + ".args"), c.then);
    Outcome o = runProgram({FAIL_HELPER, c.message}, {"PATH=" + (c.emptyPath ? std::string() : t / "bin")});
    EXPECT_EQ(o.status, 1) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_EQ(o.err, "Tamblewick : Verdane: " + c.message + "\n") << c.name;
    for (const auto& name : c.present) EXPECT_EQ(exists(t / (name + ".args")), name == c.shown) << c.name;
  }
}

// Where xmessage is the only dialog program, it shows every message: what Latin-1 lacks is
// replaced, by a look-alike where one exists, else by "?", one per character or stray byte.
TEST(LinuxPlatform, XmessageShowsWhatLatin1LacksReplaced) {
  struct Case {
    std::string message, shown;
  } cases[] = {
      {"Dossier /home/p/\xe3\x82\xb2\xe3\x83\xbc\xe3\x83\xa0 introuvable",
       "Dossier /home/p/??? introuvable"},
      {"c\xc5\x93ur \xe2\x80\x99" "a\xe2\x80\x99 \xe2\x80\x9c" "b\xe2\x80\x9d \xe2\x80\x94 \xc3\xa9t\xc3\xa9\xe2\x80\xa6",
       "coeur 'a' \"b\" - \xe9t\xe9..."},
      {"caf\xe9 \xc0\xaf \xed\xa0\x80 \xc2\xab\xe2\x80\xafok\xe2\x80\xaf\xc2\xbb", "caf? ?? ??? \xab ok \xbb"},
  };
  for (const auto& c : cases) {
    TempDir t;
    writeRecorder(t / "bin/xmessage", t / "xmessage.args");
    Outcome o = runProgram({FAIL_HELPER, c.message}, {"PATH=" + t / "bin"});
    EXPECT_EQ(o.status, 1) << c.shown;
    EXPECT_EQ(o.err, "Tamblewick : Verdane: " + c.message + "\n") << c.shown;
    EXPECT_EQ(recordedArgs(t / "xmessage.args"),
              (std::vector<std::string>{"-center", "-buttons", "OK", "-default", "OK", "-title", "Tamblewick : Verdane",
                                        c.shown}));
  }
}

TEST(LinuxPlatform, WrapLines) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"short\nlines stay", "short\nlines stay"},
      {"aaa bbb ccc ddd", "aaa bbb\nccc ddd"},
      {"aaaaaaaaaaaa bb", "aaaaaaaaaa\naa bb"},
      {"aaaaaaa bbbbbbb\n\n  x", "aaaaaaa\nbbbbbbb\n\n  x"},
      {"exactly ten", "exactly\nten"},
      {"ten chars!", "ten chars!"},
  };
  for (const auto& c : cases) EXPECT_EQ(linux_pieces::wrapLines(c.in, 10), c.out) << c.in;
}

TEST(LinuxPlatform, OpenDefaultBrowserRunsXdgOpen) {
  TempDir t;
  writeRecorder(t / "ok/xdg-open", t / "args");
  writeFile(t / "bad/xdg-open", "#!/bin/sh\nexit 4\n", 0755);
  {
    ScopedEnv path("PATH", t / "ok");
    EXPECT_TRUE(openDefaultBrowser("http://127.0.0.1:5/index.html").ok());
    EXPECT_EQ(recordedArgs(t / "args"), std::vector<std::string>{"http://127.0.0.1:5/index.html"});
  }
  {
    ScopedEnv path("PATH", t / "bad");
    EXPECT_EQ(errorText(openDefaultBrowser("http://x/")), "exit status 4");
  }
  {
    ScopedEnv path("PATH", t / "none");
    EXPECT_EQ(errorText(openDefaultBrowser("http://x/")), "exec: \"xdg-open\": executable file not found in $PATH");
  }
}

}  // namespace
}  // namespace tw::platform
