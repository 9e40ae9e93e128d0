/*
 * Checks the writer in two ways: by parsing its output back with parseManifest and comparing the
 * fields, and by comparing a small manifest with its exact expected text. The string helpers are
 * also tested directly, with inputs at the edges of their ranges. The round trip shows that
 * escaping loses nothing, while only the literal comparison fixes spacing, key order and commas.
 */
#include "tools/manifest_writer.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// The values are chosen to strain the escaping and the separators: quotes, a backslash, control
// bytes, U+2028, a four-byte character and an empty note. The files are deliberately not in path
// order, so reading them back in this order shows that the writer does not sort them. Sizes run
// from 0 to 314572800, which is 300 MiB.
Manifest sample() {
  Manifest m;
  m.Schema = 1;
  m.Version = 42;
  m.Name = "Verdane \"4\" \\ é";
  m.Date = "line\nbreak\ttab";
  m.Notes = {"ctl \x01\x1f\x7f", "emoji \xf0\x9f\x8d\x82", "sep \xe2\x80\xa8", ""};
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
  // ASSERT stops the test here on a parse failure, because the lines below dereference the result;
  // the written bytes are printed to show what was rejected.
  ASSERT_TRUE(parsed) << parsed.error().text << "\n" << bytes;
  const Manifest& out = **parsed;
  EXPECT_EQ(out.Schema, 1);
  EXPECT_EQ(out.Version, 42);
  EXPECT_EQ(out.Name, in.Name);
  EXPECT_EQ(out.Date, in.Date);
  EXPECT_EQ(out.Notes, in.Notes);
  // The sizes must agree before the loop indexes both vectors with the same i.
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

// Name, date and notes are left unset to show that their keys are still written when empty. With
// no launcher either, the files array closes without a comma.
TEST(PublishManifestWriter, LayoutIsFixed) {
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

TEST(PublishManifestWriter, ControlCharactersAreEscaped) {
  // The length is given explicitly because a string built from the bare literal would end at the
  // zero byte.
  EXPECT_EQ(jsonString(std::string("a\0b", 3)), "\"a\\u0000b\"");
  EXPECT_EQ(jsonString("\x1b[1m"), "\"\\u001b[1m\"");
  EXPECT_EQ(jsonString("\\\"\b\f\n\r\t"), "\"\\\\\\\"\\b\\f\\n\\r\\t\"");
  // 0x7f is not below 0x20, so it is copied unchanged, as are the two bytes of é.
  EXPECT_EQ(jsonString("\xc3\xa9\x7f"), "\"\xc3\xa9\x7f\"");
}

// The valid cases include U+10FFFF (F4 8F BF BF), the highest code point; F4 90 80 80 is the very
// next value and must fail. The last case has a proper lead byte followed by 0x28, which is not a
// continuation byte.
TEST(PublishManifestWriter, Utf8Check) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xc3\xa9", true},
      {"\xe2\x80\xa8", true},
      {"\xf0\x9f\x8d\x82", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xff", false},
      {"\x80", false},
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong "/"
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\xc3\x28", false},
  };
  // PrintToString escapes unprintable bytes, so a failing case can be identified in the output.
  for (const auto& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  // Five bytes, of which two are continuation bytes, leave 3; the next line has five bytes and
  // three continuation bytes, leaving 2.
  EXPECT_EQ(codePoints("\xc3\xa9t\xc3\xa9"), 3u);
  EXPECT_EQ(codePoints("\xf0\x9f\x8d\x82x"), 2u);
}

}  // namespace
}  // namespace tw
