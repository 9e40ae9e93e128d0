/*
 * Checks the path, hash and file helpers: the text functions against fixed answers, writeAtomic
 * and readFilePrefix against real files, pipes and links. Each file test works in its own TempDir,
 * and some list that folder to catch leftovers. Failure cases also compare the error text, so a
 * change of wording there breaks these tests.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/file_util.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "testing/files.h"
#include "testing/pipe_unblocker.h"

namespace tw {
namespace {

TEST(CleanPath, Table) {
  // A ".." at the root is dropped, while one that climbs above a relative start is kept: in
  // "a/../../b" the first cancels "a" and the second stays, giving "../b".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},    {"a/../../b", "../b"}, {"./x", "x"},       {"/x/../__alive", "/__alive"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(FolderOf, Table) {
  EXPECT_EQ(folderOf("/prefix/bin/tamblewick"), "/prefix/bin");
  EXPECT_EQ(folderOf("/tamblewick"), "/");
  EXPECT_EQ(folderOf("tamblewick"), ".");
  EXPECT_EQ(folderOf("a/b"), "a");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, HashText) {
  EXPECT_TRUE(isHashText(std::string(64, 'a')));
  EXPECT_FALSE(isHashText(std::string(64, 'A')));
  EXPECT_FALSE(isHashText(std::string(63, 'a')));
  // The text is 65 characters long here, so a check that tolerates a final newline would be
  // caught.
  EXPECT_FALSE(isHashText(std::string(64, 'a') + "\n"));
}

// The names in a folder.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order, so the names are sorted to make lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteAtomic, ReplacesThePathWithTheModeAndLeavesNothingElse) {
  testing::TempDir t;
  const std::string path = t / "m.json";
  // The old file has mode 0600, so finding 0644 afterwards proves that the mode comes from the
  // argument and not from the file replaced.
  testing::writeFile(path, "old", 0600);
  ASSERT_TRUE(writeAtomic(path, "new bytes", ".tmp", 0644));
  EXPECT_EQ(testing::slurp(path), "new bytes");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(namesIn(t.path()), std::vector<std::string>{"m.json"});
  ASSERT_TRUE(writeAtomic(t / "launcher.new", "build", ".part", 0755));
  ASSERT_EQ(::lstat((t / "launcher.new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

TEST(WriteAtomic, NeverWritesThroughALinkAtTheTemporaryName) {
  testing::TempDir t;
  testing::writeFile(t / "victim.txt", "victim");
  // The link stands at the path plus the given suffix; a plain open for writing at that name would
  // follow it and overwrite victim.txt.
  std::filesystem::create_symlink(t / "victim.txt", t / "m.json.sig.tmp");
  ASSERT_TRUE(writeAtomic(t / "m.json.sig", "signature", ".tmp", 0644));
  EXPECT_EQ(testing::slurp(t / "victim.txt"), "victim");
  EXPECT_EQ(testing::slurp(t / "m.json.sig"), "signature");
  // The link must survive as well, so deleting whatever holds the temporary name is not an
  // accepted way round it.
  EXPECT_TRUE(std::filesystem::is_symlink(t / "m.json.sig.tmp"));
}

TEST(WriteAtomic, FailureLeavesNoTemporaryFile) {
  testing::TempDir t;
  testing::writeFile(t / "taken/inner", "a folder stands at the path");
  auto err = writeAtomic(t / "taken", "bytes", ".tmp", 0644);
  ASSERT_FALSE(err);
  // rfind with position 0 tests for a prefix, which leaves the system's reason after the path
  // open.
  EXPECT_EQ(err.error().text.rfind(t / "taken: ", 0), 0u) << err.error().text;
  EXPECT_EQ(namesIn(t.path()), std::vector<std::string>{"taken"});
  auto missing = writeAtomic(t / "no/such/m.json", "bytes", ".tmp", 0644);
  ASSERT_FALSE(missing);
  // The message must name the path asked for, not a temporary name beside it.
  EXPECT_EQ(missing.error().text, t / "no/such/m.json: No such file or directory");
}

TEST(ReadFilePrefix, RefusesWhatIsNotARegularFileWithoutBlocking) {
  testing::TempDir t;
  ASSERT_EQ(::mkfifo((t / "pipe").c_str(), 0644), 0);
  {
    // A plain open of a pipe for reading waits for a writer, so without a helper a regression
    // could hang the test instead of failing it.
    testing::PipeUnblocker unblock(t / "pipe");
    auto r = readFilePrefix(t / "pipe", 1024);
    ASSERT_FALSE(r) << "read " << r->size() << " bytes from a named pipe";
    EXPECT_EQ(r.error().text, t / "pipe: not a regular file");
  }
  // This device opens without waiting and would supply all 1024 bytes, so only a check of the file
  // type can refuse it.
  auto zero = readFilePrefix("/dev/zero", 1024);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().text, "/dev/zero: not a regular file");
  auto dir = readFilePrefix(t.path(), 1024);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text, t.path() + ": Is a directory");

  testing::writeFile(t / "f", "0123456789");
  auto prefix = readFilePrefix(t / "f", 4);
  ASSERT_TRUE(prefix);
  EXPECT_EQ(*prefix, "0123");
  // The limit is an upper bound: 11 is one more than the 10 bytes in the file, and the shorter
  // result is still a success.
  auto whole = readFilePrefix(t / "f", 11);
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, "0123456789");
  std::filesystem::create_symlink(t / "f", t / "link");
  auto linked = readFilePrefix(t / "link", 11);
  ASSERT_TRUE(linked);
  EXPECT_EQ(*linked, "0123456789");
}

}  // namespace
}  // namespace tw
