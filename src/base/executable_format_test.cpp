// What a file's headers say it is, over hand-made headers of each format and this test's own
// program.
#include "base/executable_format.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/executable_fixtures.h"
#include "testing/files.h"

namespace tw {
namespace {

using namespace tw::testing;
using Keys = std::vector<std::string>;

// Every row goes through a real file, so opening and bounded reading are exercised along with the
// parsing. The rows that set b[4] or b[5] start from a valid program, so that one byte decides the
// outcome. The Java row's count field is 0x34, 52, which is above the 30 slices the parser
// accepts.
TEST(ExecutableKind, TellsTheSystemAndProcessorsFromTheHeaders) {
  const std::string x64 = machOFile(machX86_64), arm = machOFile(machArm64);
  const struct {
    const char* name;
    // Content with zero bytes needs an explicit length: without the 8, the Java row's header would
    // end after its four magic bytes.
    std::string bytes;
    // Compared as a vector, so order counts: keys follow the slices in the file, and the row with
    // arm64 first expects "darwin-arm64" first.
    Keys keys;
    std::string description;
  } cases[] = {
      {"Linux program, x86-64, position-independent", elfFile(elfX86_64), {"linux-amd64"}, "an ELF executable for x86-64"},
      {"Linux program, x86-64, fixed address", elfFile(elfX86_64, 2, false), {"linux-amd64"},
       "an ELF executable for x86-64"},
      {"Linux program, arm64", elfFile(elfAarch64), {"linux-arm64"}, "an ELF executable for arm64"},
      {"Linux program, GNU ABI mark", elfFile(elfAarch64, 3, true, 3), {"linux-arm64"}, "an ELF executable for arm64"},
      {"Linux program, RISC-V", elfFile(elfRiscV), {}, "an ELF executable for RISC-V"},
      {"shared library", elfFile(elfX86_64, 3, false), {}, "an ELF shared library"},
      {"object file", elfFile(elfX86_64, 1, false), {}, "an ELF object file"},
      {"FreeBSD program", elfFile(elfX86_64, 2, true, 9), {}, "an ELF executable for x86-64 of another system (OS ABI 9)"},
      {"32-bit ELF", [] { auto b = elfFile(elfX86_64); b[4] = 1; return b; }(), {}, "a 32-bit ELF file"},
      {"big-endian ELF", [] { auto b = elfFile(elfX86_64); b[5] = 2; return b; }(), {}, "a big-endian ELF file"},
      {"cut ELF header", elfFile(elfX86_64).substr(0, 30), {}, "a damaged ELF file"},
      {"Mach-O program, x86-64", x64, {"darwin-amd64"}, "a Mach-O executable for x86-64"},
      {"Mach-O program, arm64", arm, {"darwin-arm64"}, "a Mach-O executable for arm64"},
      {"Mach-O library", machOFile(machArm64, 6), {}, "a Mach-O dynamic library for arm64"},
      {"Mach-O program, PowerPC", machOFile(machPpc), {}, "a Mach-O executable for PowerPC"},
      {"universal, both", universalFile({x64, arm}), {"darwin-amd64", "darwin-arm64"},
       "a universal Mach-O executable for x86-64 and arm64"},
      {"universal, 64-bit table", universalFile({arm, x64}, true), {"darwin-arm64", "darwin-amd64"},
       "a universal Mach-O executable for arm64 and x86-64"},
      {"universal, x86-64 only", universalFile({x64}), {"darwin-amd64"}, "a universal Mach-O executable for x86-64"},
      {"universal, arm64 beside a library", universalFile({machOFile(machX86_64, 6), arm}), {"darwin-arm64"},
       "a universal Mach-O executable for arm64"},
      {"universal, table says arm64 but the slice is x86-64", universalFile({x64}, false, {machArm64}), {},
       "a universal Mach-O file without an executable slice"},
      {"universal, slice beyond the end", universalFile({x64, arm}).substr(0, 8192), {"darwin-amd64"},
       "a universal Mach-O executable for x86-64"},
      {"Java class file (same magic number)", std::string("\xca\xfe\xba\xbe\x00\x00\x00\x34", 8) + std::string(100, 'j'),
       {}, "a file of unknown type"},
      {"HTML page", "<!doctype html>\n<html><body>Verdane</body></html>\n", {}, "an HTML page"},
      {"text", "hello\n", {}, "a text file"},
      {"script", "#!/bin/sh\necho 2\n", {}, "a script"},
      {"zip", std::string("PK\x03\x04", 4) + std::string(40, '\0'), {}, "a zip archive"},
      {"empty", "", {}, "an empty file"},
      {"binary noise", std::string("\x01\x02\x00\xff", 4), {}, "a file of unknown type"},
  };
  TempDir t;
  for (const auto& c : cases) {
    // The checks below are the same lines for every row, so a failure is told apart only by this
    // name.
    SCOPED_TRACE(c.name);
    writeFile(t / "f", c.bytes);
    auto k = executableKind(t / "f");
    // Has to stop the test, since k-> on an error result would throw.
    ASSERT_TRUE(k) << k.error().text;
    EXPECT_EQ(k->keys, c.keys);
    EXPECT_EQ(k->description, c.description);
    // Asks for each known key, so a key matched wrongly fails as well as one that is missing.
    for (const auto& key : launcherPlatformKeys) EXPECT_EQ(k->runsAs(key), std::find(c.keys.begin(), c.keys.end(), key) != c.keys.end());
  }
}

TEST(ExecutableKind, ThisProgramRunsAsTheHostKeyAndFoldersAreRefused) {
  // Stops on a platform without a key, where the comparisons below would mean nothing.
  ASSERT_NE(hostPlatformKey(), "");
  EXPECT_TRUE(knownPlatformKey(hostPlatformKey()));
  // Relies on Linux's /proc, where this link names the running program's file.
  auto self = executableKind(std::filesystem::read_symlink("/proc/self/exe").string());
  ASSERT_TRUE(self) << self.error().text;
  // Exactly one key is expected, which ties what the parser reads from the header to what the
  // preprocessor chose for the same build.
  EXPECT_EQ(self->keys, Keys{std::string(hostPlatformKey())});

  TempDir t;
  auto dir = executableKind(t.path());
  ASSERT_FALSE(dir);
  // A folder opens for reading without trouble, so this text comes from the check after the open;
  // the missing file below fails in the open itself and carries the system's reason.
  EXPECT_EQ(dir.error().text, t.path() + ": is a folder, not a program");
  auto none = executableKind(t / "none");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text, t / "none" + ": No such file or directory");
  // Near misses: another processor name, a trailing space, an unlisted system, an underscore and
  // nothing at all. The lookup is exact, with no trimming or aliases.
  for (const char* k : {"linux-x64", "darwin-amd64 ", "windows-amd64", "linux_amd64", ""}) EXPECT_FALSE(knownPlatformKey(k)) << k;
}

}  // namespace
}  // namespace tw
