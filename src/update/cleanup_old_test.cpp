/*
 * Runs cleanupOld on temporary folders and judges it by which files remain beside the given
 * program path. The cases cover exact name matching, removals that cannot succeed and a symbolic
 * link under a leftover's name.
 */
#include "update/launcher_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include "testing/child_process.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/stand_ins.h"


namespace tw {
namespace {

using tw::testing::exists;
using tw::testing::TempDir;
using tw::testing::writeFile;

TEST(CleanupOld, RemovesTheThreeLeftoversOnly) {
  TempDir t;
  const std::string own = t / "tamblewick";
  // The last three names are near misses: another suffix, a leftover's name with more after it,
  // and another program's ".old". Matching by prefix or suffix alone would remove one of them.
  for (const char* name : {"tamblewick", "tamblewick.old", "tamblewick.new", "tamblewick.new.part",
                           "tamblewick.bak", "tamblewick.new.tmp", "other.old"})
    writeFile(t / name, "x");
  cleanupOld(own);
  for (const char* gone : {"tamblewick.old", "tamblewick.new", "tamblewick.new.part"})
    EXPECT_FALSE(exists(t / gone)) << gone;
  for (const char* kept : {"tamblewick", "tamblewick.bak", "tamblewick.new.tmp", "other.old"})
    EXPECT_TRUE(exists(t / kept)) << kept;
}

TEST(CleanupOld, QuietWhenNothingCanBeRemoved) {
  TempDir t;
  // These two calls have no expectation after them: returning without an exception is the check.
  cleanupOld(t / "tamblewick");  // nothing there
  cleanupOld("");                // no path: nothing happens
  // A folder with content under a leftover's name cannot be removed; the others still are.
  writeFile(t / "tamblewick.old/keep", "x");
  writeFile(t / "tamblewick.new.part", "x");
  cleanupOld(t / "tamblewick");
  // The file inside survives, so removal must not be recursive.
  EXPECT_TRUE(exists(t / "tamblewick.old/keep"));
  EXPECT_FALSE(exists(t / "tamblewick.new.part"));
}

TEST(CleanupOld, LeavesALinkTargetAlone) {
  TempDir t;
  writeFile(t / "elsewhere", "keep");
  std::filesystem::create_symlink(t / "elsewhere", t / "tamblewick.old");
  cleanupOld(t / "tamblewick");
  // The name goes but its target stays: removal acts on the link itself.
  EXPECT_FALSE(exists(t / "tamblewick.old"));
  EXPECT_TRUE(exists(t / "elsewhere"));
}

}  // namespace
}  // namespace tw
