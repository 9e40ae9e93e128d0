/*
 * Checks the writer from two sides: a manifest full of awkward texts must survive parseManifest
 * unchanged, and a small one must give an exact byte sequence. The first test catches escaping
 * mistakes whatever the layout; the second catches layout changes that a parser would not notice.
 */
#include "tools/publish/manifest_writer.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Quotes, backslashes, control characters, multi-byte UTF-8 and an empty note cover what escaping
// could damage.
Manifest sample() {
  Manifest m;
  m.Schema = 1;
  m.Version = 42;
  m.Name = "Verdane \"4\" \\ é";
  m.Date = "line\nbreak\ttab";
  m.Notes = {"ctl \x01\x1f\x7f", "emoji \xf0\x9f\x8d\x82", "sep \xe2\x80\xa8", ""};
  // Sizes run from 0 to 314572800, which is 300 * 1024 * 1024, the 300 MiB that the manifest
  // command's help gives as the largest file.
  m.Files = {
      {"index.html", std::string(64, 'a'), 0},
      {"dir with space/\xc3\xa9t\xc3\xa9.js", std::string(64, 'b'), 314572800},
      {"q\"uote.txt", std::string(64, 'c'), 7},
      {".well-known/x", std::string(64, 'd'), 1},
  };
  LauncherInfo li;
  li.Version = 3;
  li.Files["darwin-amd64"] = BinEntry{"downloads/tamblewick-3-darwin-amd64", std::string(64, 'e'), 12};
  li.Files["linux-arm64"] = BinEntry{"downloads/a b", std::string(64, 'f'), 1};
  m.Launcher = li;
  return m;
}

TEST(PublishManifestWriter, LauncherReadsBackWhatWasWritten) {
  Manifest in = sample();
  std::string bytes = writeManifest(in);
  auto parsed = parseManifest(bytes);
  ASSERT_TRUE(parsed) << parsed.error().text << "\n" << bytes;
  const Manifest& out = **parsed;
  EXPECT_EQ(out.Schema, 1);
  EXPECT_EQ(out.Version, 42);
  EXPECT_EQ(out.Name, in.Name);
  EXPECT_EQ(out.Date, in.Date);
  EXPECT_EQ(out.Notes, in.Notes);
  ASSERT_EQ(out.Files.size(), in.Files.size());
  for (size_t i = 0; i < in.Files.size(); ++i) {
    EXPECT_EQ(out.Files[i].P, in.Files[i].P);
    EXPECT_EQ(out.Files[i].H, in.Files[i].H);
    EXPECT_EQ(out.Files[i].S, in.Files[i].S);
  }
  ASSERT_TRUE(out.Launcher);
  EXPECT_EQ(out.Launcher->Version, 3);
  ASSERT_EQ(out.Launcher->Files.size(), 2u);
  EXPECT_EQ(out.Launcher->Files.at("linux-arm64").URL, "downloads/a b");
  EXPECT_EQ(out.Launcher->Files.at("darwin-amd64").S, 12);
}

TEST(PublishManifestWriter, LayoutIsFixed) {
  // Launcher stays unset and Notes empty, so this pins the short forms: notes on one line and no
  // launcher key.
  Manifest m;
  m.Schema = 1;
  m.Version = 2;
  m.Files = {{"a.js", std::string(64, '0'), 5}, {"index.html", std::string(64, '1'), 6}};
  EXPECT_EQ(writeManifest(m),
            "{\n"
            "  \"schema\": 1,\n"
            "  \"version\": 2,\n"
            "  \"name\": \"\",\n"
            "  \"date\": \"\",\n"
            "  \"notes\": [],\n"
            "  \"files\": [\n"
            "    {\"p\": \"a.js\", \"h\": \"" + std::string(64, '0') + "\", \"s\": 5},\n"
            "    {\"p\": \"index.html\", \"h\": \"" + std::string(64, '1') + "\", \"s\": 6}\n"
            "  ]\n"
            "}\n");
}

}  // namespace
}  // namespace tw
