#include <gtest/gtest.h>

#include "base/file_util.h"
#include "base/hex.h"
#include "base/sha256.h"

namespace tw {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},          {"/", "/"},           {"//a//b/", "/a/b"}, {"/a/./b/../c", "/a/c"},
      {"/../..", "/"},    {"a/../../b", "../b"}, {"./x", "x"},       {"/x/../__alive", "/__alive"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << c.in;
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Hex, HashText) {
  EXPECT_TRUE(isHashText(std::string(64, 'a')));
  EXPECT_FALSE(isHashText(std::string(64, 'A')));
  EXPECT_FALSE(isHashText(std::string(63, 'a')));
  EXPECT_FALSE(isHashText(std::string(64, 'a') + "\n"));
}

}  // namespace
}  // namespace tw
