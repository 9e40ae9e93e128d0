#include "platform/package_managed.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/files.h"

namespace tw::platform {
namespace {

using tw::testing::TempDir;
using tw::testing::writeFile;

TEST(PackageManaged, MarkerInTheInstalledShareFolder) {
  // The launcher at t/prefix/bin/tamblewick; each case puts something at one place.
  struct Case {
    const char* name;
    std::string file;    // relative to t: a file made there (empty: none)
    std::string folder;  // relative to t: a folder made there (empty: none)
    std::string link;    // relative to t: a link to t/target made there (empty: none)
    bool ownOk;
    bool want;
  } cases[] = {
      {"marker", "prefix/share/tamblewick/package-managed", "", "", true, true},
      {"no marker", "prefix/share/tamblewick/baseline.json", "", "", true, false},
      {"own path unresolved", "prefix/share/tamblewick/package-managed", "", "", false, false},
      {"marker is a folder", "", "prefix/share/tamblewick/package-managed", "", true, false},
      {"marker beside the program", "prefix/bin/package-managed", "", "", true, false},
      {"marker in the app bundle's Resources", "prefix/Resources/package-managed", "", "", true, false},
      {"marker through a link", "target", "", "prefix/share/tamblewick/package-managed", true, true},
      {"dangling link", "", "", "prefix/share/tamblewick/package-managed", true, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    writeFile(t / "prefix/bin/tamblewick", "x", 0755);
    std::filesystem::create_directories(t / "prefix/share/tamblewick");
    if (!c.file.empty()) writeFile(t / c.file, "");
    if (!c.folder.empty()) std::filesystem::create_directories(t / c.folder);
    if (!c.link.empty()) std::filesystem::create_symlink(t / "target", t / c.link);
    EXPECT_EQ(packageManaged(OwnPath{t / "prefix/bin/tamblewick", c.ownOk}), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tw::platform
