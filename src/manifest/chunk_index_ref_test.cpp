// The file entry's "d" key: read when it has its one exact form, skipped (never an error) in
// every other case, so that a manifest reads as it does for launchers that do not know the key.
#include <gtest/gtest.h>

#include <string>

#include "base/sha256.h"
#include "manifest/manifest.h"

namespace tw {
namespace {

TEST(ChunkIndexRef, ReadOnlyInItsExactFormAndNeverAnError) {
  const std::string h = sha256Hex("index");
  const std::string hs = "\"" + h + "\"";
  struct Case {
    std::string d;
    bool read;
  } cases[] = {
      {"{\"h\": " + hs + ", \"s\": 1234}", true},
      {"{ \"s\":4194304 ,\"h\":" + hs + " }", true},
      {"{\"h\": " + hs + "}", false},
      {"{\"h\": " + hs + ", \"s\": 0}", false},
      {"{\"h\": " + hs + ", \"s\": 4194305}", false},
      {"{\"h\": " + hs + ", \"s\": 12.0}", false},
      {"{\"h\": " + hs + ", \"s\": 1e3}", false},
      {"{\"h\": " + hs + ", \"s\": -5}", false},
      {"{\"h\": " + hs + ", \"s\": \"5\"}", false},
      {"{\"h\": \"" + h.substr(1) + "\", \"s\": 5}", false},
      {"{\"h\": \"\\u0030" + h.substr(1) + "\", \"s\": 5}", false},
      {"{\"h\": " + hs + ", \"s\": 5, \"x\": 1}", false},
      {"{\"h\": " + hs + ", \"s\": 5, \"s\": 6}", false},
      {"{\"H\": " + hs + ", \"s\": 5}", false},
      {"[1, 2]", false},
      {"null", false},
      {"\"text\"", false},
  };
  for (const auto& c : cases) {
    const std::string doc = "{\"schema\":1,\"version\":3,\"files\":[{\"p\":\"index.html\",\"h\":\"" + sha256Hex("x") +
                            "\",\"s\":1,\"d\":" + c.d + "}]}";
    auto m = parseManifest(doc);
    ASSERT_TRUE(m) << c.d << ": " << m.error().text;
    const FileEntry& e = (*m)->Files[0];
    EXPECT_EQ(e.D.has_value(), c.read) << c.d;
    EXPECT_EQ(e.S, 1);
    if (c.read) {
      EXPECT_EQ(e.D->H, h);
    }
  }
  // The key is taken exactly: "D" is another unknown key. Bad syntax inside stays an error of
  // the whole document, as for any value.
  auto upper = parseManifest("{\"schema\":1,\"version\":3,\"files\":[{\"p\":\"index.html\",\"h\":\"" + sha256Hex("x") +
                             "\",\"s\":1,\"D\":{\"h\":" + hs + ",\"s\":9}}]}");
  ASSERT_TRUE(upper);
  EXPECT_FALSE((*upper)->Files[0].D);
  EXPECT_FALSE(parseManifest("{\"schema\":1,\"version\":3,\"files\":[{\"p\":\"index.html\",\"h\":\"" + sha256Hex("x") +
                             "\",\"s\":1,\"d\":{\"h\":}}]}"));
}

}  // namespace
}  // namespace tw
