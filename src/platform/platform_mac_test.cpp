#include "platform/platform_mac.h"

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

TEST(MacPlatform, ScriptEscaping) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"\\\"", "\\\\\\\""},            // each character escaped once, in one pass
      {"\"\"", "\\\"\\\""},
      {"l1\nl2\t« é »", "l1\nl2\t« é »"},  // line breaks and accents unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(mac_pieces::escapeScriptString(c.in), c.out) << c.in;
}

TEST(MacPlatform, DialogScript) {
  EXPECT_EQ(mac_pieces::dialogScript("Le jeu \"x\" a\\b"),
            "display dialog \"Le jeu \\\"x\\\" a\\\\b\" with title \"Tamblewick : Verdane\" buttons {\"OK\"} "
            "default button \"OK\" with icon stop");
}

// The game missing from the app bundle: the player is told of the bundle's Resources folder,
// not of a Linux install's folders.
TEST(MacPlatform, MissingGameNamesTheBundlesFolder) {
  const std::string text = baselineMissingMessage("", OwnPath{"/Applications/T.app/Contents/MacOS/tamblewick", true});
  EXPECT_NE(text.find("\nEmplacement attendu :\n  /Applications/T.app/Contents/Resources\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("share/tamblewick"), std::string::npos) << text;
}

TEST(MacPlatform, DataDir) {
  EXPECT_EQ(mac_pieces::dataDirFor("/Users/p"), "/Users/p/Library/Application Support/TamblewickVerdane");
  EXPECT_EQ(mac_pieces::dataDirFor("/Users/p/"), "/Users/p/Library/Application Support/TamblewickVerdane");
  EXPECT_EQ(mac_pieces::dataDirFor(""), "Library/Application Support/TamblewickVerdane");
  ScopedEnv home("HOME", "/Users/q");
  EXPECT_EQ(defaultDataDir(), "/Users/q/Library/Application Support/TamblewickVerdane");
}

TEST(MacPlatform, Browsers) {
  const std::vector<std::string> want = {
      "/my/browser",
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Users/p/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Users/p/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
      "/Users/p/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
      "/Users/p/Applications/Chromium.app/Contents/MacOS/Chromium",
  };
  EXPECT_EQ(mac_pieces::browsersFor("/Users/p", "/my/browser"), want);
  auto noHome = mac_pieces::browsersFor("", "");
  ASSERT_EQ(noHome.size(), 8u);
  EXPECT_EQ(noHome[4], "Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  ScopedEnv home("HOME", "/Users/p");
  ScopedEnv b("TAMBLE_BROWSER", "/my/browser");
  EXPECT_EQ(browsers(), want);
}

// The dialog goes through osascript (a stand-in here); the process ends with status 1 after
// it. The message is on standard error too, whether or not osascript exists.
TEST(MacPlatform, FailRunsOsascript) {
  TempDir t;
  const std::string message = "-Le jeu \"x\" a\\b\nligne « é »";
  // The stand-in also records the locale it was given and a variable of the launcher's own.
  writeRecorder(t / "bin/osascript", t / "args",
                "printf '%s\\n' \"$LC_ALL\" \"$LANG\" \"$TAMBLE_DATA_DIR\" > '" + t / "env" + "'; /bin/sleep 0.3; : > '" +
                    t / "dismissed" + "'; exit 1");
  // Started from Finder: no locale at all, or the C locale.
  for (const EnvChanges& locale : {EnvChanges{"LC_ALL", "LANG"}, EnvChanges{"LC_ALL=C", "LANG=C"}}) {
    EnvChanges env = {"PATH=" + t / "bin", "TAMBLE_DATA_DIR=/data"};
    env.insert(env.end(), locale.begin(), locale.end());
    Outcome o = runProgram({FAIL_HELPER, message}, env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Tamblewick : Verdane: " + message + "\n");
    // The message's bytes reach the dialog's script unchanged, with a UTF-8 locale to read them.
    EXPECT_EQ(recordedArgs(t / "args"), (std::vector<std::string>{"-e", mac_pieces::dialogScript(message)}));
    EXPECT_EQ(slurp(t / "env"), "en_US.UTF-8\n" + std::string(locale[1] == "LANG" ? "" : "C") + "\n/data\n");
    EXPECT_TRUE(exists(t / "dismissed"));
    std::remove((t / "dismissed").c_str());
  }

  Outcome none = runProgram({FAIL_HELPER, message}, {"PATH="});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Tamblewick : Verdane: " + message + "\n");
}

TEST(MacPlatform, OpenDefaultBrowserRunsOpen) {
  TempDir t;
  writeRecorder(t / "bin/open", t / "args");
  {
    ScopedEnv path("PATH", t / "bin");
    EXPECT_TRUE(openDefaultBrowser("http://127.0.0.1:9/index.html").ok());
    EXPECT_EQ(recordedArgs(t / "args"), std::vector<std::string>{"http://127.0.0.1:9/index.html"});
  }
  ScopedEnv path("PATH", t / "none");
  EXPECT_EQ(errorText(openDefaultBrowser("http://x/")), "exec: \"open\": executable file not found in $PATH");
}

#ifndef __APPLE__
TEST(MacPlatform, NoExecutablePathHere) {
  // The system call is missing on this platform: the resolution fails quietly.
  EXPECT_EQ(executablePathAtStart(), "");
  EXPECT_FALSE(ownPath().ok);
}
#endif

}  // namespace
}  // namespace tw::platform
