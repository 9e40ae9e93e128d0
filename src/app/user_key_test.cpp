#include "app/user_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "testing/files.h"

namespace tw {
namespace {

using testing::slurp;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

TEST(UserKey, MadeOnceClosedToOthersThenKept) {
  TempDir t;
  const std::string folder = t / "a/b/TamblewickVerdane";
  auto key = loadOrMakeUserKey(folder);
  ASSERT_TRUE(key.ok()) << key.error().text;
  EXPECT_EQ(key->size(), userKeyBytes);
  const std::string file = folder + "/user.key";
  EXPECT_EQ(modeOf(file) & 07777, 0600u);
  EXPECT_EQ(modeOf(folder) & 07777, 0755u);
  EXPECT_EQ(slurp(file).size(), 2 * userKeyBytes);
  auto again = loadOrMakeUserKey(folder);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *key);
  // Nothing is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_NE(*loadOrMakeUserKey(t / "elsewhere"), *key);
}

// Copies that start together agree on one key: none replaces a key another one made.
TEST(UserKey, CopiesStartingTogetherAgree) {
  for (int round = 0; round < 20; ++round) {
    TempDir t;
    std::vector<std::string> keys(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < keys.size(); ++i) {
      threads.emplace_back([&, i] {
        auto k = loadOrMakeUserKey(t.path());
        keys[i] = k ? *k : "error: " + k.error().text;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << keys[0];
    EXPECT_EQ(keys[0].size(), userKeyBytes) << keys[0];
  }
}

// A file of this user's that others could read, or that is not a key, gives way to a new key;
// anything that may not be this user's is refused and left as it is.
TEST(UserKey, WhatIsFoundInItsPlace) {
  const std::string good(64, 'a');
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> plant;
    bool replaced;  // else refused
  } cases[] = {
      {"readable by others", [&](const std::string& f) { writeFile(f, good, 0644); }, true},
      {"writable by the group", [&](const std::string& f) { writeFile(f, good, 0620); }, true},
      {"cut short", [&](const std::string& f) { writeFile(f, good.substr(1), 0600); }, true},
      {"capitals", [&](const std::string& f) { writeFile(f, std::string(64, 'A'), 0600); }, true},
      {"a line feed after it", [&](const std::string& f) { writeFile(f, good.substr(1) + "\n", 0600); }, true},
      {"a link to a key", [&](const std::string& f) {
         writeFile(f + ".elsewhere", good, 0600);
         fs::create_symlink(f + ".elsewhere", f);
       }, false},
      {"a folder", [&](const std::string& f) { fs::create_directories(f); }, false},
  };
  for (const auto& c : cases) {
    TempDir t;
    const std::string file = t / "user.key";
    c.plant(file);
    auto key = loadOrMakeUserKey(t.path());
    if (c.replaced) {
      ASSERT_TRUE(key.ok()) << c.name << ": " << key.error().text;
      EXPECT_NE(slurp(file), good) << c.name;
      EXPECT_EQ(modeOf(file) & 07777, 0600u) << c.name;
      EXPECT_EQ(*loadOrMakeUserKey(t.path()), *key) << c.name;
    } else {
      ASSERT_FALSE(key.ok()) << c.name;
      EXPECT_EQ(key.error().text, file + ": not a key of this user's") << c.name;
    }
  }
  // A well-formed key closed to others is taken as it is.
  TempDir t;
  writeFile(t / "user.key", good, 0600);
  EXPECT_EQ(*loadOrMakeUserKey(t.path()), std::string(32, '\xaa'));
}

// A key that another user planted is never taken: whoever planted it knows it.
TEST(UserKey, AnotherUsersFileIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir t;
  writeFile(t / "user.key", std::string(64, 'a'), 0600);
  ASSERT_EQ(::chown((t / "user.key").c_str(), 65534, 65534), 0);
  auto key = loadOrMakeUserKey(t.path());
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().text, t / "user.key" + ": not a key of this user's");
}

TEST(UserKey, OnceForTheLifeOfTheObject) {
  TempDir t;
  UserKey key(t / "k");
  const Result<std::string>& first = key.get();
  ASSERT_TRUE(first.ok());
  fs::remove_all(t / "k");
  EXPECT_EQ(&key.get(), &first);
  EXPECT_FALSE(testing::exists(t / "k"));
  // A folder that cannot be made: an error, kept as well.
  writeFile(t / "file", "x");
  UserKey none(t / "file/k");
  EXPECT_FALSE(none.get().ok());
  EXPECT_EQ(none.get().error().text, t / "file/k/user.key" + ": Not a directory");
}

}  // namespace
}  // namespace tw
