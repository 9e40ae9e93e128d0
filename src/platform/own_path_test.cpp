/*
 * Checks the path rules against real files and links in a temporary folder, then ownPath() against
 * the running test program. The table passes the start folder as an argument; the second test
 * changes the process's working folder instead, because realpath() falls back on it when no start
 * folder is known.
 */
#include "platform/own_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include "testing/child_process.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/stand_ins.h"


namespace tw::platform {
namespace {

using tw::testing::TempDir;
using tw::testing::writeFile;

// Expected paths are built from t.path(), so they match the resolved ones only while that path
// itself contains no links.
TEST(OwnPath, ResolutionRules) {
  TempDir t;
  // t/app/Contents/MacOS/tamble is the program; t/bin/tamble and t/rel link to it.
  writeFile(t / "app/Contents/MacOS/tamble", "x", 0755);
  std::filesystem::create_directories(t / "bin");
  std::filesystem::create_symlink(t / "app/Contents/MacOS/tamble", t / "bin/tamble");
  // A relative target counts from the link's own folder, t/bin, hence the leading "..".
  std::filesystem::create_symlink("../app/Contents/MacOS", t / "bin/macos");
  // The link names itself, so realpath() fails and the joined path must come back unchanged.
  std::filesystem::create_symlink("loop", t / "loop");
  const std::string prog = t / "app/Contents/MacOS/tamble";

  struct Case {
    std::string exe;
    std::optional<std::string> start;
    std::string path;
    bool ok;
  } cases[] = {
      {"", t.path(), "", false},                                  // the system gave nothing
      {prog, t.path(), prog, true},                               // absolute, no links
      {t / "bin/tamble", "/", prog, true},                        // started through a link
      {t / "bin/macos/tamble", "/", prog, true},                  // a link in the middle
      {"./bin/tamble", t.path(), prog, true},                     // relative, "./" dropped
      {"bin/../bin/tamble", t.path(), prog, true},                // relative with ".."
      {"./", t.path(), t.path(), true},                           // two bytes: nothing dropped
      {"bin/tamble", std::nullopt, "bin/tamble", false},          // start folder unknown
      {t / "missing/./x", "/", t / "missing/./x", true},          // unresolvable: step 2 as is
      {"./missing", t.path(), t / "missing", true},               // relative, unresolvable
      {t / "loop", "/", t / "loop", true},                        // a link loop
      {t.path() + "//app/./Contents/MacOS/tamble", "/", prog, true},  // cleaned
  };
  // Absolute cases pass "/" as start, which must not affect them. The case without a start folder
  // keeps "bin/tamble" only because the test's working folder has no such file.
  for (const auto& c : cases) {
    OwnPath got = resolveOwnPath(c.exe, c.start);
    EXPECT_EQ(got.path, c.path) << c.exe;
    EXPECT_EQ(got.ok, c.ok) << c.exe;
  }
}

// ok and path are independent here: ok stays false as the start folder is unknown, yet realpath()
// still finds link/tamble from the working folder and gives the absolute real/tamble.
TEST(OwnPath, UnknownStartFolderResolvesFromWorkingFolder) {
  TempDir t;
  writeFile(t / "real/tamble", "x", 0755);
  std::filesystem::create_symlink("real", t / "link");
  std::string before = std::filesystem::current_path().string();
  ASSERT_EQ(::chdir(t.path().c_str()), 0);
  OwnPath got = resolveOwnPath("link/tamble", std::nullopt);
  // Restored before the checks, so that later tests do not run inside a folder that is about to be
  // removed.
  ASSERT_EQ(::chdir(before.c_str()), 0);
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.path, t / "real/tamble");
}

TEST(OwnPath, ThisProgram) {
  if (!tw::testing::exists("/proc/self/exe")) GTEST_SKIP() << "no /proc here";
  OwnPath own = ownPath();
  ASSERT_TRUE(own.ok);
  EXPECT_EQ(own.path, std::filesystem::canonical("/proc/self/exe").string());
  ASSERT_TRUE(startDir().has_value());
}

}  // namespace
}  // namespace tw::platform
