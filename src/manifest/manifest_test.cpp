/*
 * Builds small JSON manifests as text, feeds them to parseManifest and compares either the parsed
 * fields or the exact error text, byte offset included. The helpers at the top assemble a document
 * from entries that are valid by default, so a case spells out just the part it wants to bend. The
 * tests first cover reading, from syntax and types to key matching and UTF-8 repair, then the
 * value checks, and then the free functions validPath, clip, quote and decodeBase64. The signature
 * tests at the end make Ed25519 keys and signatures through OpenSSL and pass them to
 * verifyManifest as base64.
 */
#include "manifest/manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/hex.h"
#include "base/sha256.h"
#include "manifest/manifest_reader.h"
#include "testing/error_text.h"
#include "testing/files.h"
#include "testing/signed_manifests.h"

namespace tw {
namespace {

using testing::errorText;

// ---- fixtures ----

std::string hashOf(int i) { return sha256Hex(std::to_string(i)); }

// A JSON string literal for a text (only '"', '\\' and control characters escaped).
std::string js(std::string_view s) {
  // Bytes of 0x80 and above are copied raw, so a caller can pass UTF-8, or broken UTF-8, straight
  // through to the parser.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The escape takes six characters plus the terminating NUL, so it fits in 8 bytes. The cast
      // in the condition above matters where char is signed: without it a byte such as 0xC3 would
      // be negative, count as below 0x20 and be mangled here.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The path is escaped by js(), but the hash is pasted in as it stands. EntrySizesAndHashes relies
// on that to put a JSON escape inside a hash. The size is signed so that negative sizes can be
// written too.
std::string entry(std::string_view path, int64_t size = 1, const std::string& hash = hashOf(0)) {
  return "{\"p\":" + js(path) + ",\"h\":\"" + hash + "\",\"s\":" + std::to_string(size) + "}";
}

// The comma goes in front of a part once out holds something, so the first part must not be empty
// or the comma after it would be missing.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ",") + p;
  return out;
}

// A manifest with the given entries (index.html first unless told otherwise) and extra
// members after "files".
std::string doc(const std::vector<std::string>& entries, const std::string& extra = "") {
  // Version 7 is what NullRules expects to survive a later null. Because extra follows the files
  // list, a member repeated in extra is the later one and takes effect over the one written here.
  return "{\"schema\":1,\"version\":7,\"files\":[" + join(entries) + "]" + (extra.empty() ? "" : "," + extra) + "}";
}
// One valid index.html entry satisfies the file checks, so the outcome hangs on the extra members.
std::string docWith(const std::string& extra) { return doc({entry("index.html")}, extra); }

// An empty string means the document was accepted, which lets one comparison cover both the good
// and the bad cases of a table.
std::string errorOf(std::string_view data) {
  auto m = parseManifest(data);
  return m ? "" : m.error().text;
}

// Uses EXPECT rather than ASSERT because the ASSERT macros can't be used in a function that
// returns a value. On failure the error text is logged and a null pointer comes back, which is why
// tests assert the pointer before they read several fields.
std::shared_ptr<const Manifest> parsed(std::string_view data) {
  auto m = parseManifest(data);
  EXPECT_TRUE(m.ok()) << (m ? "" : m.error().text);
  return m ? *m : nullptr;
}

// Finds the first occurrence, so the text searched for must not appear earlier in the document. If
// it is absent, find gives npos, the number printed is huge and the comparison fails.
std::string offsetOf(const std::string& data, std::string_view what) {
  return std::to_string(data.find(what));
}

// ---- reading the document ----

TEST(ParseManifest, SizeLimits) {
  // Whitespace after the top-level value is legal, so padding with spaces changes the size of the
  // document and nothing else. One more space then crosses the limit.
  std::string exact = docWith("\"name\":\"x\"");
  exact.append(maxManifestBytes - exact.size(), ' ');
  // Pins the constant itself: without this line a changed maxManifestBytes would go unnoticed, as
  // the padding follows it.
  ASSERT_EQ(exact.size(), 4194304u);
  EXPECT_EQ(errorOf(exact), "");
  EXPECT_EQ(errorOf(exact + " "), "manifest: bad size");
  // Empty input is refused by the size check. Input of three whitespace bytes passes that check
  // and fails in the reader, at the offset where the text ends.
  EXPECT_EQ(errorOf(""), "manifest: bad size");
  EXPECT_EQ(errorOf(" \n\t"), "manifest: unexpected end of input at offset 3");
}

TEST(ParseManifest, ReadsAllFields) {
  // Mixes in values at the edge of what is accepted: the largest 64-bit version, a file of size 0,
  // a path with a space and a negative launcher version.
  const std::string data =
      "{\"schema\":1,\"version\":9223372036854775807,\"name\":\"Verdane\",\"date\":\"2026-12-17\","
      "\"notes\":[\"a\",\"b\"],\"files\":[" + entry("index.html", 5, hashOf(1)) + "," + entry("img/a b.png", 0) +
      "],\"launcher\":{\"version\":-3,\"files\":{\"darwin-amd64\":{\"url\":\"downloads/tw\",\"h\":\"" + hashOf(2) +
      "\",\"s\":10}}}}";
  auto m = parsed(data);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Schema, 1);
  EXPECT_EQ(m->Version, INT64_MAX);
  EXPECT_EQ(m->Name, "Verdane");
  EXPECT_EQ(m->Date, "2026-12-17");
  EXPECT_EQ(m->Notes, (std::vector<std::string>{"a", "b"}));
  ASSERT_EQ(m->Files.size(), 2u);
  EXPECT_EQ(m->Files[0].P, "index.html");
  EXPECT_EQ(m->Files[0].H, hashOf(1));
  EXPECT_EQ(m->Files[0].S, 5);
  EXPECT_EQ(m->Files[1].P, "img/a b.png");
  ASSERT_TRUE(m->Launcher);
  EXPECT_EQ(m->Launcher->Version, -3);
  ASSERT_EQ(m->Launcher->Files.count("darwin-amd64"), 1u);
  EXPECT_EQ(m->Launcher->Files.at("darwin-amd64").URL, "downloads/tw");
  EXPECT_EQ(m->Launcher->Files.at("darwin-amd64").S, 10);
}

TEST(ParseManifest, SchemaAndVersion) {
  const std::string files = "\"files\":[" + entry("index.html") + "]";
  // A top-level null is not a type error: it leaves the fresh manifest as it was, so the schema
  // check is what refuses it. The smallest 64-bit integer and -0 are also read without complaint,
  // and fail because the version must be at least 1.
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {"{\"schema\":2,\"version\":1," + files + "}", "manifest: unknown schema or version"},
      {"{\"schema\":1,\"version\":0," + files + "}", "manifest: unknown schema or version"},
      {"{\"schema\":1,\"version\":-1," + files + "}", "manifest: unknown schema or version"},
      {"{\"schema\":1,\"version\":-9223372036854775808," + files + "}", "manifest: unknown schema or version"},
      {"{\"version\":1," + files + "}", "manifest: unknown schema or version"},
      {"null", "manifest: unknown schema or version"},
      {" null\n", "manifest: unknown schema or version"},
      {"{\"schema\":1,\"version\":-0," + files + "}", "manifest: unknown schema or version"},
      {"{\"schema\":1,\"version\":1," + files + "}", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.data), c.error) << c.data;
}

TEST(ParseManifest, IntegersMustBeJsonIntegersWithin64Bits) {
  // The form counts, not the value: 1.0 and 1e3 are whole numbers but are refused for their point
  // or exponent. 9223372036854775808 is one above the largest 64-bit integer and
  // -9223372036854775809 one below the smallest. The error repeats the number as written.
  for (std::string number : {"1.0", "1e3", "1E0", "2.5", "9223372036854775808", "-9223372036854775809",
                             "100000000000000000000000000000"}) {
    // The version stands before the files list, so the search for the number's offset can't hit
    // the same digits inside a hash.
    const std::string data = "{\"schema\":1,\"version\":" + number + ",\"files\":[" + entry("index.html") + "]}";
    EXPECT_EQ(errorOf(data), "manifest: cannot read number " + number + " into integer field \"version\" at offset " +
                                 offsetOf(data, number))
        << number;
  }
}

TEST(ParseManifest, TypeErrors) {
  // The search text often includes the closing bracket, as in "5}" or "7]". A bare digit would
  // match earlier, for instance in a hash or the version, and give the wrong offset. The expected
  // texts also fix how a place is named: list elements by zero-based index, launcher builds by
  // their key.
  const struct {
    std::string data;
    std::string at;  // the offending value, found in data for the offset
    std::string error;
  } cases[] = {
      {docWith("\"name\":5"), "5}", "cannot read number into text field \"name\""},
      {docWith("\"date\":[]"), "[]", "cannot read array into text field \"date\""},
      {docWith("\"notes\":\"a\""), "\"a\"", "cannot read string into list field \"notes\""},
      {docWith("\"notes\":[\"a\",true]"), "true", "cannot read boolean into text notes[1]"},
      {"{\"schema\":1,\"version\":1,\"files\":{}}", "{}", "cannot read object into list field \"files\""},
      {doc({entry("index.html"), "7"}), "7]", "cannot read number into object files[1]"},
      {doc({"{\"p\":\"index.html\",\"h\":\"" + hashOf(0) + "\",\"s\":\"12\"}"}), "\"12\"",
       "cannot read string into integer field \"s\" of files[0]"},
      {doc({"{\"p\":1}"}), "1}", "cannot read number into text field \"p\" of files[0]"},
      {docWith("\"launcher\":[]"), "[]", "cannot read array into object field \"launcher\""},
      {docWith("\"launcher\":{\"version\":\"2\"}"), "\"2\"",
       "cannot read string into integer field \"version\" of launcher"},
      {docWith("\"launcher\":{\"files\":[]}"), "[]", "cannot read array into object field \"files\" of launcher"},
      {docWith("\"launcher\":{\"files\":{\"a-b\":false}}"), "false",
       "cannot read boolean into object launcher build \"a-b\""},
      {docWith("\"launcher\":{\"files\":{\"a-b\":{\"url\":{}}}}"), "{}}",
       "cannot read object into text field \"url\" of launcher build \"a-b\""},
      {"[1]", "[1]", "cannot read array into object manifest"},
      {"\"x\"", "\"x\"", "cannot read string into object manifest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(c.data), "manifest: " + c.error + " at offset " + offsetOf(c.data, c.at)) << c.data;
  }
}

TEST(ParseManifest, FirstTypeErrorIsReported) {
  // Both values have the wrong type. The number after "name": sits at offset 8 and comes first, so
  // the string given for the version is not mentioned.
  const std::string data = "{\"name\":1,\"version\":\"x\"}";
  EXPECT_EQ(errorOf(data), "manifest: cannot read number into text field \"name\" at offset 8");
}

TEST(ParseManifest, SyntaxIsCheckedBeforeTypes) {
  // A type error early in the text loses to a syntax error at its very end.
  EXPECT_EQ(errorOf("{\"version\":\"x\",\"files\":[]"), "manifest: unexpected end of input at offset 25");
  // The fraction at offset 11 is a type error, yet the stray x at offset 16 is what gets reported,
  // since text after the top-level value is a syntax error.
  EXPECT_EQ(errorOf("{\"version\":1.5} x"), "manifest: invalid character 'x' after top-level value at offset 16");
}

TEST(ParseManifest, SyntaxErrors) {
  // Printable characters are named in quotes and other bytes as 0xHH. When the text ends too soon
  // the offset equals its length. In 01 the zero is already a complete number, so the 1 at offset
  // 6 is reported as following a value. A byte order mark and a no-break space don't count as
  // whitespace. The case ending in NUL gives its length, 8, because a plain literal would be cut
  // at that byte.
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {"\xEF\xBB\xBF{}", "invalid byte 0xEF looking for beginning of value at offset 0"},
      {"{} {}", "invalid character '{' after top-level value at offset 3"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string at offset 7"},
      {"{\"a\" 1}", "invalid character '1' after object key at offset 5"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair at offset 7"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string at offset 1"},
      {"{\"a\":[1 2]}", "invalid character '2' after array element at offset 8"},
      {"{\"a\":[1,]}", "invalid character ']' looking for beginning of value at offset 8"},
      {"{\"a\":01}", "invalid character '1' after object key:value pair at offset 6"},
      {"{\"a\":-}", "invalid character '}' in numeric literal at offset 6"},
      {"{\"a\":1.}", "invalid character '}' after decimal point in numeric literal at offset 7"},
      {"{\"a\":1e+}", "invalid character '}' in exponent of numeric literal at offset 8"},
      {"{\"a\":+1}", "invalid character '+' looking for beginning of value at offset 5"},
      {"{\"a\":NaN}", "invalid character 'N' looking for beginning of value at offset 5"},
      {"{\"a\":tru}", "invalid character '}' in literal true at offset 8"},
      {"{\"a\":nul", "unexpected end of input at offset 8"},
      {"{\"a\":\"x\\q\"}", "invalid character 'q' in string escape code at offset 8"},
      {"{\"a\":\"\\u12g4\"}", "invalid character 'g' in \\u hexadecimal character escape at offset 10"},
      {"{\"a\":\"a\tb\"}", "invalid byte 0x09 in string literal at offset 7"},
      {"{\"name\":\"a\nb\"}", "invalid byte 0x0A in string literal at offset 10"},
      {"{\"a\":\"abc", "unexpected end of input at offset 9"},
      {"{\"files\":[{\"p\":\"x\"", "unexpected end of input at offset 18"},
      {std::string("{\"a\":1}\0", 8), "invalid byte 0x00 after top-level value at offset 7"},
      {"{\"a\":1}\f", "invalid byte 0x0C after top-level value at offset 7"},
      {"\xC2\xA0{}", "invalid byte 0xC2 looking for beginning of value at offset 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.data), "manifest: " + c.error) << c.data;
}

TEST(ParseManifest, KeysMatchWithoutRegardToCase) {
  // The key "\xC5\xBF" is U+017F written as raw UTF-8. It stands in for "s", so the entry gets its
  // size of 3 only if folding goes beyond ASCII.
  const std::string data = "{\"SCHEMA\":1,\"Version\":4,\"NAME\":\"n\",\"dAtE\":\"d\",\"Notes\":[\"x\"],\"FILES\":[" +
                           std::string("{\"P\":\"index.html\",\"H\":\"") + hashOf(0) +
                           "\",\"\xC5\xBF\":3}],\"LAUNCHER\":{\"VERSION\":2,\"Files\":{\"a-b\":{\"URL\":\"downloads/x\","
                           "\"h\":\"" + hashOf(1) + "\",\"S\":4}}}}";
  auto m = parsed(data);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Version, 4);
  EXPECT_EQ(m->Name, "n");
  EXPECT_EQ(m->Date, "d");
  EXPECT_EQ(m->Notes.size(), 1u);
  EXPECT_EQ(m->Files[0].S, 3);  // LATIN SMALL LETTER LONG S folds to "s"
  EXPECT_EQ(m->Launcher->Version, 2);
  EXPECT_EQ(m->Launcher->Files.at("a-b").S, 4);
  // Escaped keys are decoded before matching.
  EXPECT_EQ(parsed(doc({entry("index.html")}, "\"n\\u0061me\":\"esc\""))->Name, "esc");
}

TEST(ParseManifest, KeyFolding) {
  const struct {
    std::string key, field;
    bool equal;
  } cases[] = {
      {"VERSION", "version", true},  {"vErSiOn", "version", true},   {"version", "version", true},
      {"versio", "version", false},  {"versions", "version", false}, {"\xE2\x84\xAA" "ey", "key", true},
      {"\xC5\xBF", "s", true},       {"\xC5\xBF", "k", false},       {"\xE2\x84\xAA", "s", false},
      {"\xC4\xB0", "i", false},      {"\xC4\xB1", "i", false},       {"_", "_", true},
      {"\xEF\xBF\xBD", "s", false},  {"", "", true},                 {"", "s", false},
  };
  for (const auto& c : cases) EXPECT_EQ(keyFoldEquals(c.key, c.field), c.equal) << c.key << " " << c.field;
}

TEST(ParseManifest, RepeatedKeysLaterWins) {
  const std::string files = "\"files\":[" + entry("index.html") + "]";
  // Spellings that differ in case are the same field, so position decides: of 1, 2 and 3 the last
  // one stays. An exact spelling has no priority over a folded one, as the next line shows, where
  // "VERSION" replaces the earlier "version".
  EXPECT_EQ(parsed("{\"schema\":1,\"version\":1,\"Version\":2,\"version\":3," + files + "}")->Version, 3);
  EXPECT_EQ(parsed("{\"schema\":1,\"version\":1,\"VERSION\":2," + files + "}")->Version, 2);
  EXPECT_EQ(parsed("{\"schema\":1,\"version\":1,\"name\":\"a\",\"Name\":\"b\"," + files + "}")->Name, "b");
  // A repeated list replaces the earlier one.
  auto m = parsed("{\"schema\":1,\"version\":1,\"files\":[" + entry("a") + "," + entry("b") + "]," + files + "}");
  ASSERT_TRUE(m);
  // Three entries were read in total, a and b from the first list and index.html from the second.
  // A count of 1 shows that the second list didn't append.
  ASSERT_EQ(m->Files.size(), 1u);
  EXPECT_EQ(m->Files[0].P, "index.html");
  // A repeated launcher section is read over the earlier one.
  const std::string build = "{\"url\":\"downloads/x\",\"h\":\"" + hashOf(1) + "\",\"s\":1}";
  // The second section has no version and a different build key. Fields it doesn't mention keep
  // their earlier values, so version 5 stays and the builds a-b and c-d end up side by side,
  // unlike a repeated files list.
  m = parsed(docWith("\"launcher\":{\"version\":5,\"files\":{\"a-b\":" + build + "}},\"launcher\":{\"files\":{\"c-d\":" +
                     build + "}}"));
  ASSERT_TRUE(m && m->Launcher);
  EXPECT_EQ(m->Launcher->Version, 5);
  EXPECT_EQ(m->Launcher->Files.size(), 2u);
}

TEST(ParseManifest, UnknownKeysAreSkippedWhateverTheirValue) {
  // These values are checked for syntax but never converted, so numbers far outside 64 bits are
  // fine. "schema2" and "versionx" would be caught by a reader that matched on a prefix. The inner
  // "files":5 must not be taken for the top-level list, where a number is a type error.
  const std::string extra =
      "\"big\":123456789012345678901234567890,\"huge\":1e999999,\"tiny\":-1e-999999,\"frac\":0.5,"
      "\"nested\":{\"files\":5,\"a\":[[],{},[{\"b\":null}],true,false]},\"bad\":\"\xFF\",\"schema2\":\"x\","
      "\"\":1,\"versionx\":[1]";
  auto m = parsed(docWith(extra));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Files.size(), 1u);
}

TEST(ParseManifest, NullRules) {
  // null leaves an integer or a text as it was.
  auto m = parsed(docWith("\"version\":null,\"name\":\"n\",\"name\":null,\"date\":null"));
  ASSERT_TRUE(m);
  // The 7 comes from doc(); the later null didn't reset it.
  EXPECT_EQ(m->Version, 7);
  EXPECT_EQ(m->Name, "n");
  // null makes a list or the launcher section absent.
  EXPECT_EQ(errorOf("{\"schema\":1,\"version\":1,\"files\":null}"), "manifest: bad file count");
  // The list already read is dropped by the null that follows, so the count check sees no entries.
  EXPECT_EQ(errorOf("{\"schema\":1,\"version\":1,\"files\":[" + entry("index.html") + "],\"files\":null}"),
            "manifest: bad file count");
  m = parsed(docWith("\"notes\":[\"a\"],\"notes\":null,\"launcher\":{\"version\":1},\"launcher\":null"));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->Notes.empty());
  EXPECT_FALSE(m->Launcher);
  // A launcher section whose files are null is still present, just without builds, which is
  // different from a null launcher.
  m = parsed(docWith("\"launcher\":{\"files\":null}"));
  ASSERT_TRUE(m && m->Launcher);
  EXPECT_TRUE(m->Launcher->Files.empty());
  // A null element of "files" is an empty entry, a null note an empty note.
  EXPECT_EQ(errorOf(doc({entry("index.html"), "null"})), "manifest: bad entry \"\"");
  // The null note keeps its place in the list, so "b" stays at index 1.
  m = parsed(docWith("\"notes\":[null,\"b\"]"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Notes, (std::vector<std::string>{"", "b"}));
  // A null build is an empty build, refused by its key.
  EXPECT_EQ(errorOf(docWith("\"launcher\":{\"files\":{\"darwin-amd64\":null}}")),
            "manifest: bad launcher entry \"darwin-amd64\"");
  // Fields of an entry may be null too.
  EXPECT_EQ(errorOf(doc({"{\"p\":\"index.html\",\"h\":null,\"s\":1}"})), "manifest: bad entry \"index.html\"");
}

TEST(ParseManifest, StringsBecomeValidUtf8) {
  // A surrogate pair is joined into one code point: D800 followed by DC00 gives U+10000, or F0 90
  // 80 80. In the case with two D800 in a row, the first is replaced alone and the second still
  // pairs with DC00. Replacement goes byte by byte, so the truncated E2 82 yields two U+FFFD, not
  // one. The expected text containing a NUL needs its length, 4: two bytes for the accented e, the
  // NUL and the x.
  const struct {
    std::string json;  // a JSON string literal
    std::string text;
  } cases[] = {
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\"a\\n\\t\\r\\b\\f\\\"\\\\\\/z\"", "a\n\t\r\b\f\"\\/z"},
      {"\"\\u00e9\\u0000x\"", std::string("\xC3\xA9\0x", 4)},
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80"},
      {"\"\\uD83D\\uDE00\"", "\xF0\x9F\x98\x80"},
      // Lone surrogates, in any order, each become U+FFFD.
      {"\"\\ud800\"", "\xEF\xBF\xBD"},
      {"\"\\udc00\"", "\xEF\xBF\xBD"},
      {"\"\\ud800A\"", "\xEF\xBF\xBD" "A"},
      {"\"\\ud800\\u0041\"", "\xEF\xBF\xBD" "A"},
      {"\"\\udc00\\ud800\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\\ud800\\ud800\\udc00\"", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      // Each byte that does not begin well-formed UTF-8 becomes one U+FFFD.
      {"\"\xFF\"", "\xEF\xBF\xBD"},
      {"\"a\xFF\xFE" "b\"", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // truncated
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},                // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"\"\x80" "abcdefghijklmnop\"", "\xEF\xBF\xBD" "abcdefghijklmnop"},
      {"\"abcdefghijklmnop\xC3\"", "abcdefghijklmnop\xEF\xBF\xBD"},
      {"\"\xEF\xBF\xBD\"", "\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    // The text travels as a note, which may hold 160 code points, so clipping doesn't disturb the
    // comparison.
    auto m = parsed(docWith("\"notes\":[" + c.json + "]"));
    ASSERT_TRUE(m) << c.json;
    ASSERT_EQ(m->Notes.size(), 1u);
    EXPECT_EQ(m->Notes[0], c.text) << c.json;
  }
}

TEST(ParseManifest, EveryPositionInABlock) {
  // The scanner looks at many bytes at a time: put the interesting byte at every position.
  for (size_t len = 0; len <= 40; ++len) {
    // The filler adds up to len bytes while pos moves the tested bytes through it. Both ends are
    // included: at pos 0 they come right after the opening quote, at pos == len right before the
    // closing one.
    for (size_t pos = 0; pos <= len; ++pos) {
      const std::string before(pos, 'a'), after(len - pos, 'b');
      // Valid, truncated, overlong and stray sequences are placed next to ASCII and next to each
      // other, so a sequence that is cut by a block boundary must give the same result as one that
      // isn't.
      const struct {
        std::string json, text;
      } cases[] = {
          {before + "\\n" + after, before + "\n" + after},
          {before + "\xFF" + after, before + "\xEF\xBF\xBD" + after},
          {before + "\xC3\xA9" + after, before + "\xC3\xA9" + after},
          {before + "\xE2\x82" + after, before + "\xEF\xBF\xBD\xEF\xBF\xBD" + after},
          {before + "\\u00e9\\\"" + after, before + "\xC3\xA9\"" + after},
          {before + "\xC3" + after, before + "\xEF\xBF\xBD" + after},
          {before + "\x80" + after, before + "\xEF\xBF\xBD" + after},
          {before + "\xC3\xA9\xC3\xA9" + after, before + "\xC3\xA9\xC3\xA9" + after},
          {before + "\xC1\xA9" + after, before + "\xEF\xBF\xBD\xEF\xBF\xBD" + after},
          {before + "\xE2\x82\xAC\xC3\xA9" + after, before + "\xE2\x82\xAC\xC3\xA9" + after},
          {before + "\xF0\x9F\x98\x80" + after, before + "\xF0\x9F\x98\x80" + after},
          {before + "\xC3\xA9\x80" + after, before + "\xC3\xA9\xEF\xBF\xBD" + after},
          {before + "\xC3\xC3\xA9" + after, before + "\xEF\xBF\xBD\xC3\xA9" + after},
      };
      for (const auto& c : cases) {
        // The extra spaces, 0 to 6 of them, shift where the string begins, so its alignment varies
        // apart from pos. Notes are used because a name would be clipped at 40 code points, which
        // the longest of these texts exceed.
        auto m = parsed(docWith("\"notes\":[" + std::string(len % 7, ' ') + "\"" + c.json + "\"]"));
        ASSERT_TRUE(m && m->Notes.size() == 1) << c.json;
        EXPECT_EQ(m->Notes[0], c.text) << c.json;
      }
      // A raw control byte is a syntax error wherever it stands, and the offset must point at that
      // byte rather than at the start of a block or string.
      const std::string ctl = docWith("\"name\":\"" + before + "\x01" + after + "\"");
      EXPECT_EQ(errorOf(ctl), "manifest: invalid byte 0x01 in string literal at offset " + offsetOf(ctl, "\x01"));
      // A line feed among spaces and tabs is ordinary whitespace. The next case puts a form feed
      // in the same kind of run, and there the reader must stop exactly at it.
      const std::string ws = docWith("\"x\":" + std::string(pos, ' ') + "\n" + std::string(len - pos, '\t') + "1");
      EXPECT_EQ(errorOf(ws), "");
      const std::string badWs = docWith("\"x\":" + std::string(pos, ' ') + "\f" + std::string(len - pos, ' ') + "1");
      EXPECT_EQ(errorOf(badWs), "manifest: invalid byte 0x0C looking for beginning of value at offset " +
                                    offsetOf(badWs, "\f"));
      // Grows all three parts of a number. With pos 2 and len 3 it is 100.5555e100. The key is
      // unknown, so the syntax is checked but the value is not needed.
      const std::string digits = "1" + std::string(pos, '0');
      const std::string number = docWith("\"x\":[" + digits + "." + std::string(len + 1, '5') + "e" + digits + "]");
      EXPECT_EQ(errorOf(number), "");
      // With len 0 the path would be empty, which validPath refuses for its own reason.
      if (len >= 1) {
        std::string path = before + after;
        EXPECT_TRUE(validPath(path)) << path;
        // The character is inserted, not swapped in, so pos may equal the length and put it at the
        // end. The NUL makes sure the check follows the string's length and doesn't stop at a
        // terminator.
        for (char c : {'\\', ':', '\0'}) {
          std::string bad = path;
          bad.insert(pos, 1, c);
          EXPECT_FALSE(validPath(bad)) << quote(bad);
        }
        std::string slashes = path;
        slashes.insert(pos, "/");
        // A slash is fine between two characters, as in "a/bb", but not as the first or last one.
        EXPECT_EQ(validPath(slashes), pos > 0 && pos < path.size()) << slashes;
        // The second insertion puts two slashes side by side, which leaves an empty segment and is
        // refused at any position.
        slashes.insert(pos, "/");
        EXPECT_FALSE(validPath(slashes)) << slashes;
      }
    }
  }
}

TEST(ParseManifest, DeepNesting) {
  // The top-level object is one level; 9999 more are allowed inside it, 10000 are not.
  auto nested = [](size_t n) { return "\"deep\":" + std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(errorOf(docWith(nested(9999))), "");
  const std::string tooDeep = docWith(nested(10000));
  // The search starts at "deep" to get past the bracket of the files list. With the top-level
  // object as level 1, the bracket at index 9999 of the run opens level 10001, and that is the one
  // reported.
  EXPECT_EQ(errorOf(tooDeep), "manifest: exceeded maximum nesting depth 10000 at offset " +
                                  std::to_string(tooDeep.find('[', tooDeep.find("deep")) + 9999));
  // The first brace of the run, at offset 5, opens the value of "a". The second, at 6, stands
  // where a key must be, so this text fails at once however long it is. The array text after it
  // has no enclosing object and reaches the limit at its 10001st bracket, offset 10000.
  const std::string objects = "{\"a\":" + std::string(2000000, '{');
  EXPECT_EQ(errorOf(objects), "manifest: invalid character '{' looking for beginning of object key string at offset 6");
  const std::string arrays(3000000, '[');
  EXPECT_EQ(errorOf(arrays), "manifest: exceeded maximum nesting depth 10000 at offset 10000");
}

// ---- validation ----

TEST(ParseManifest, FileCount) {
  // A missing list and an empty one give the same error.
  EXPECT_EQ(errorOf("{\"schema\":1,\"version\":1}"), "manifest: bad file count");
  EXPECT_EQ(errorOf("{\"schema\":1,\"version\":1,\"files\":[]}"), "manifest: bad file count");
  std::vector<std::string> entries = {entry("index.html")};
  // index.html plus 19999 more makes 20000, the largest count accepted; the entry pushed
  // afterwards is one too many.
  for (int i = 1; i < 20000; ++i) entries.push_back(entry("f/" + std::to_string(i)));
  auto m = parsed(doc(entries));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Files.size(), 20000u);
  entries.push_back(entry("f/last"));
  EXPECT_EQ(errorOf(doc(entries)), "manifest: bad file count");
}

TEST(ParseManifest, EntrySizesAndHashes) {
  // The largest size accepted for a file is 314572800, which is 300 * 1024 * 1024, and 0 is
  // allowed. The "\\n" reaches the document as a JSON escape and decodes to a line feed. After 63
  // letters it brings the length to the right 64, so the character must be refused; after 64
  // letters the length is wrong as well.
  const struct {
    std::string entry;
    bool ok;
  } cases[] = {
      {entry("a", 0), true},
      {entry("a", 314572800), true},
      {entry("a", -1), false},
      {entry("a", 314572801), false},
      {entry("a", 1, std::string(64, 'f')), true},
      {entry("a", 1, std::string(64, 'F')), false},
      {entry("a", 1, std::string(63, 'a')), false},
      {entry("a", 1, std::string(65, 'a')), false},
      {entry("a", 1, std::string(63, 'a') + "g"), false},
      {entry("a", 1, std::string(63, 'a') + "\\n"), false},
      {entry("a", 1, std::string(64, 'a') + "\\n"), false},
      {entry("a", 1, ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(doc({entry("index.html"), c.entry})), c.ok ? "" : "manifest: bad entry \"a\"") << c.entry;
  }
}

TEST(ParseManifest, HashPattern) {
  std::string h = hashOf(3);
  EXPECT_TRUE(matchesHashPattern(h));
  for (size_t i = 0; i < 64; ++i) {
    // '/' and ':' are the neighbours of the digits in ASCII, '`' and 'g' those of a to f, so a
    // range that is off by one shows up. '\x80' and '\xE9' are negative where char is signed.
    for (char c : {'G', 'A', '/', ':', '`', 'g', '\0', '\n', ' ', '\x80', '\xE9'}) {
      std::string bad = h;
      bad[i] = c;
      EXPECT_FALSE(matchesHashPattern(bad)) << i << " " << int(c);
    }
  }
  // Covers both ends of the digit range; the next line checks that a trailing line feed isn't
  // overlooked after 64 good characters.
  EXPECT_TRUE(matchesHashPattern(std::string(32, '0') + std::string(32, '9')));
  EXPECT_FALSE(matchesHashPattern(h + "\n"));
}

TEST(ParseManifest, DuplicatePaths) {
  // The two a/b entries differ in size, yet the path alone makes them duplicates. Paths are
  // compared exactly, so a/B and a/b can stand together.
  EXPECT_EQ(errorOf(doc({entry("index.html"), entry("a/b"), entry("c"), entry("a/b", 2)})),
            "manifest: bad entry \"a/b\"");
  EXPECT_EQ(errorOf(doc({entry("index.html"), entry("a/B"), entry("a/b")})), "");
  // The first bad entry in list order is named, whatever made it bad.
  EXPECT_EQ(errorOf(doc({entry("index.html"), entry("x"), entry("x"), entry("/y")})), "manifest: bad entry \"x\"");
  // The repeat of x counts as bad at its second place, index 3, so /y at index 1 is named. In the
  // case above, the repeat at index 2 comes before /y at index 3.
  EXPECT_EQ(errorOf(doc({entry("index.html"), entry("/y"), entry("x"), entry("x")})), "manifest: bad entry \"/y\"");
}

TEST(ParseManifest, BadEntryNamesThePathQuoted) {
  // Tabs and no-break spaces are allowed in a path, so those rows also carry a segment that starts
  // with a dot, to make the entry fail and its path appear in the error.
  const struct {
    std::string path, quoted;
  } cases[] = {
      {"a\\b", "\"a\\\\b\""},
      {"a\"b:", "\"a\\\"b:\""},
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"tab\there/.x", "\"tab\\there/.x\""},
      {"\xC2\xA0/.h\xC3\xA9", "\"\\u00a0/.h\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorOf(doc({entry("index.html"), entry(c.path)})), "manifest: bad entry " + c.quoted);
  }
}

TEST(ValidPath, Table) {
  // A segment may not be empty or start with a dot, except when it is exactly ".well-known", at
  // any depth. Backslash, colon and NUL are refused, while other control characters pass. The
  // length limit is 300 and counts the slashes: 150 + 1 + 149 still fits. Several bad rows put the
  // fault after seven or more plain characters, so it isn't near the start.
  const struct {
    std::string path;
    bool ok;
  } cases[] = {
      {"index.html", true},
      {"a b/C D.png", true},
      {"images/\xC3\xA9t\xC3\xA9/For\xC3\xAAt.png", true},
      {".well-known/x", true},
      {"a/.well-known/b", true},
      {"a/.well-known", true},
      {"a/b-c_d~e!(f)", true},
      {"tab\tand\x01" "ctl", true},
      {std::string(300, 'a'), true},
      {std::string(150, 'a') + "/" + std::string(149, 'b'), true},
      {"", false},
      {std::string(301, 'a'), false},
      {"/index.html", false},
      {"a//b", false},
      {"a/", false},
      {"/", false},
      {".", false},
      {"..", false},
      {"a/./b", false},
      {"a/../b", false},
      {"../a", false},
      {"a/..", false},
      {".git/config", false},
      {"a/.hidden", false},
      {".well-knownx/a", false},
      {".well-know/a", false},
      {"a\\b", false},
      {"c:/x", false},
      {"abcdefgh:", false},
      {std::string("abc\0def", 7), false},
      {std::string("abcdefghijk\0", 12), false},
      {"abcdefgh\\ijk", false},
      {"abcdefg//hijk", false},
      {"abcdefg/.hijk", false},
      {"abcdefghijklmnop/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validPath(c.path), c.ok) << quote(c.path);
}

TEST(ValidPath, EveryLengthAndPosition) {
  for (size_t len = 1; len <= 300; ++len) {
    const std::string path(len, 'a');
    // ASSERT ends the test at the first failure. With EXPECT a single mistake would be reported
    // tens of thousands of times.
    ASSERT_TRUE(validPath(path)) << len;
    for (size_t pos = 0; pos < len; ++pos) {
      for (char c : {'\\', ':', '\0'}) {
        std::string bad = path;
        bad[pos] = c;
        ASSERT_FALSE(validPath(bad)) << len << " " << pos << " " << int(c);
      }
      std::string slash = path;
      slash[pos] = '/';
      ASSERT_EQ(validPath(slash), pos > 0 && pos + 1 < len) << len << " " << pos;
      if (pos + 1 < len) {
        // Puts a second fault right behind the slash. For len 4, pos 1 gives "a/.a", a segment
        // starting with a dot, and pos 2 gives "aa//". The dot is never followed by "well-known",
        // so the exception doesn't apply.
        slash[pos + 1] = pos + 2 < len ? '.' : '/';
        ASSERT_FALSE(validPath(slash)) << len << " " << pos;
      }
    }
  }
}

TEST(ParseManifest, TotalSizeAndIndex) {
  // The two large files add up to 629145600, exactly the limit for the total, so index.html must
  // be empty here. Giving it one byte in the next case goes over, although each file alone is
  // within its own limit.
  EXPECT_EQ(errorOf(doc({entry("index.html", 0), entry("a", 314572800), entry("b", 314572800)})), "");
  EXPECT_EQ(errorOf(doc({entry("index.html", 1), entry("a", 314572800), entry("b", 314572800)})),
            "manifest: too big, or no index.html");
  EXPECT_EQ(errorOf(doc({entry("main.html")})), "manifest: too big, or no index.html");
  // The index path must match in letter case and stand at the top level, but its place in the list
  // is free, as the last case shows.
  EXPECT_EQ(errorOf(doc({entry("Index.html")})), "manifest: too big, or no index.html");
  EXPECT_EQ(errorOf(doc({entry("sub/index.html")})), "manifest: too big, or no index.html");
  EXPECT_EQ(errorOf(doc({entry("a"), entry("index.html")})), "");
}

TEST(ParseManifest, LauncherEntries) {
  // Like entry(), this escapes the text but pastes the hash in unescaped.
  auto build = [](const std::string& url, int64_t size = 10, const std::string& hash = hashOf(1)) {
    return "{\"url\":" + js(url) + ",\"h\":\"" + hash + "\",\"s\":" + std::to_string(size) + "}";
  };
  auto launcher = [](const std::string& key, const std::string& b) {
    return "\"launcher\":{\"version\":2,\"files\":{" + js(key) + ":" + b + "}}";
  };
  // Every part of the launcher section is optional, and unlike the manifest's own version, the
  // launcher's may be missing or negative.
  EXPECT_EQ(errorOf(docWith("\"launcher\":{}")), "");
  EXPECT_EQ(errorOf(docWith("\"launcher\":{\"version\":-5}")), "");
  EXPECT_EQ(errorOf(docWith("\"launcher\":{\"files\":{}}")), "");
  // A key is two non-empty runs of lowercase letters or digits joined by one hyphen. The URL must
  // start with "downloads/", have something after it and contain no empty or ".." segment. A build
  // must have at least one byte, whereas an entry of the files list may have size 0.
  const struct {
    std::string key, build;
    bool ok;
  } cases[] = {
      {"darwin-amd64", build("downloads/tw-2"), true},
      {"a-1", build("downloads/a/b"), true},
      {"0-0", build("downloads/x", 314572800), true},
      {"darwin-amd64", build("downloads/"), false},
      {"darwin-amd64", build("downloads"), false},
      {"darwin-amd64", build("other/tw"), false},
      {"darwin-amd64", build("Downloads/tw"), false},
      {"darwin-amd64", build("downloads//tw"), false},
      {"darwin-amd64", build("downloads/../tw"), false},
      {"darwin-amd64", build("downloads/tw", 0), false},
      {"darwin-amd64", build("downloads/tw", 314572801), false},
      {"darwin-amd64", build("downloads/tw", 1, "abc"), false},
      {"darwin_amd64", build("downloads/tw"), false},
      {"Darwin-amd64", build("downloads/tw"), false},
      {"darwin-amd64-x", build("downloads/tw"), false},
      {"darwinamd64", build("downloads/tw"), false},
      {"-amd64", build("downloads/tw"), false},
      {"darwin-", build("downloads/tw"), false},
      {"darwin-amd64\n", build("downloads/tw"), false},
      {"", build("downloads/tw"), false},
  };
  for (const auto& c : cases) {
    // The error names the key and not the URL, even when the URL, size or hash is at fault.
    EXPECT_EQ(errorOf(docWith(launcher(c.key, c.build))), c.ok ? "" : "manifest: bad launcher entry " + quote(c.key))
        << c.key << " " << c.build;
  }
  // Map keys are taken as written: no case folding there.
  auto m = parsed(docWith(launcher("darwin-amd64", build("downloads/x"))));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Launcher->Files.count("darwin-amd64"), 1u);
}

TEST(ParseManifest, DisplayTextsAreClipped) {
  const std::string e3 = "\xC3\xA9\xC3\xA9\xC3\xA9";  // three two-byte code points
  std::string name40;
  for (int i = 0; i < 40; ++i) name40 += "\xE2\x82\xAC";  // EURO SIGN, three bytes
  std::vector<std::string> notes;
  // Thirteen notes are one more than is kept. Each goes through js() because join() expects
  // finished JSON values. The first two are then replaced by one that is a character too long and
  // one that just fits.
  for (int i = 0; i < 13; ++i) notes.push_back(js("note " + std::to_string(i)));
  notes[0] = js(std::string(161, 'n'));
  notes[1] = js(std::string(160, 'm'));
  auto m = parsed(docWith("\"name\":" + js(std::string(41, 'x')) + ",\"date\":" + js(std::string(20, 'd') + e3) +
                          ",\"notes\":[" + join(notes) + "]"));
  // Texts that are too long are shortened, not refused, so the manifest still parses. The limits
  // are 40 code points for the name, 20 for the date and 160 for a note.
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, std::string(40, 'x'));
  EXPECT_EQ(m->Date, std::string(20, 'd'));
  ASSERT_EQ(m->Notes.size(), 12u);
  EXPECT_EQ(m->Notes[0], std::string(160, 'n'));
  EXPECT_EQ(m->Notes[1], std::string(160, 'm'));
  // The first twelve notes stay in order and "note 12" is the one dropped.
  EXPECT_EQ(m->Notes[11], "note 11");
  // Forty euro signs take 120 bytes and stay whole, so the limit counts code points rather than
  // bytes. A forty-first is cut off without leaving part of a character behind.
  EXPECT_EQ(parsed(docWith("\"name\":" + js(name40)))->Name, name40);
  EXPECT_EQ(parsed(docWith("\"name\":" + js(name40 + "\xE2\x82\xAC")))->Name, name40);
}

TEST(Clip, CountsCodePoints) {
  // An invalid byte is turned into U+FFFD when the text is actually cut, but a text within the
  // limit comes back untouched, bad bytes included. So clip alone doesn't guarantee valid UTF-8.
  const struct {
    std::string text;
    size_t n;
    std::string out;
  } cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc"},
      {"", 0, ""},
      {"a", 0, ""},
      {"\xC3\xA9t\xC3\xA9", 2, "\xC3\xA9t"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"\xE2\x82\xAC\xE2\x82\xAC", 5, "\xE2\x82\xAC\xE2\x82\xAC"},
      {"a\xFF" "bc", 2, "a\xEF\xBF\xBD"},  // an invalid byte counts as one code point
      {"a\xFF", 5, "a\xFF"},                 // returned unchanged when short enough
  };
  for (const auto& c : cases) EXPECT_EQ(clip(c.text, c.n), c.out) << c.text;
}

TEST(Quote, EscapesWhatIsNotPrintable) {
  const struct {
    std::string text, quoted;
  } cases[] = {
      {"plain/path.png", "\"plain/path.png\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"\xFF" "a\xC3", "\"\\xffa\\xc3\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC", "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xE2\x82\xAC\""},
      {"\xC2\xA0", "\"\\u00a0\""},             // NO-BREAK SPACE is not printable
      {"\xC2\xAD", "\"\\u00ad\""},             // SOFT HYPHEN (format)
      {"\xE2\x80\x8B", "\"\\u200b\""},         // ZERO WIDTH SPACE (format)
      {"\xE2\x80\xA8", "\"\\u2028\""},         // LINE SEPARATOR
      {"\xEE\x80\x80", "\"\\ue000\""},         // private use
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},    // REPLACEMENT CHARACTER is printable
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},  // LANGUAGE TAG
      {"\xF4\x8F\xBF\xBF", "\"\\U0010ffff\""},  // unassigned
      {"\xCD\xB8", "\"\\u0378\""},             // unassigned in the BMP
      {"'", "\"'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.text), c.quoted) << c.text;
}

// ---- base64 and signatures ----

TEST(DecodeBase64, StrictRules) {
  // CR and LF are skipped wherever they stand, even between two padding signs, but a space or tab
  // is refused. Padding is required, and nothing except line breaks may follow it. In "QR==" the R
  // is 17, binary 010001: its top two bits complete the A and the low four are dropped. The
  // optional keeps an empty result apart from a refused text.
  const struct {
    std::string text;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QR==", "A"},  // unused bits need not be zero
      {"QU\r\nJD", "ABC"},
      {"\nQUJD\n", "ABC"},
      {"QQ=\r\n=", "A"},
      {"QQ==\n\n", "A"},
      {"+/+/", "\xFB\xFF\xBF"},
      {"QQ", std::nullopt},
      {"QQ=", std::nullopt},
      {"QUJ", std::nullopt},
      {"Q", std::nullopt},
      {"Q===", std::nullopt},
      {"====", std::nullopt},
      {"=", std::nullopt},
      {"QUJD=", std::nullopt},
      {"QQ==QQ==", std::nullopt},
      {"QQ==a", std::nullopt},
      {"QUI=\t", std::nullopt},
      {"QU JD", std::nullopt},
      {" QUJD", std::nullopt},
      {"QUJ*", std::nullopt},
      {"QUJ-", std::nullopt},  // the URL alphabet is not accepted
      {"QUJ_", std::nullopt},
      {"QUJD\xC2\xA0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64(c.text), c.out) << quote(c.text);
}

std::string unhex(std::string_view hex) {
  std::string out;
  // Takes two digits at a time, so a leftover odd digit would be ignored; stoi throws if a pair
  // doesn't begin with a number.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

struct KeyPair {
  std::string priv, pub;  // raw 32-byte keys
};

KeyPair newKey() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  KeyPair k{std::string(32, '\0'), std::string(32, '\0')};
  size_t n = 32, m = 32;
  // n and m go in as the buffer sizes and come back as the lengths written. The && chain stops at
  // the first failure, so a null key is never used, and EVP_PKEY_free accepts null.
  EXPECT_TRUE(key && EVP_PKEY_get_raw_private_key(key, reinterpret_cast<unsigned char*>(k.priv.data()), &n) == 1 &&
              EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(k.pub.data()), &m) == 1);
  EVP_PKEY_free(key);
  return k;
}

// Signs with a raw private key; Ed25519 signatures are deterministic.
std::string sign(std::string_view priv, std::string_view data) {
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(priv.data()), priv.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t n = sig.size();
  // The digest type is null because Ed25519 does its own hashing, and the message must be given in
  // one EVP_DigestSign call, as OpenSSL offers no piecewise signing for it.
  EXPECT_TRUE(key && ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1 &&
              EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return sig;
}

TEST(VerifyManifest, Rfc8032Vectors) {
  const struct {
    const char *secret, *pub, *message, *signature;
  } vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    const std::string pub = unhex(v.pub), msg = unhex(v.message), sig = unhex(v.signature);
    // Checks the sign() helper against known results before other tests depend on it. If this
    // fails, the fault is in the helper or the vector, not in verifyManifest.
    EXPECT_EQ(sign(unhex(v.secret), msg), sig) << "the vector itself";
    EXPECT_EQ(errorText(verifyManifest(msg, encodeBase64(sig), encodeBase64(pub))), "") << v.pub;
    EXPECT_EQ(errorText(verifyManifest(msg + "x", encodeBase64(sig), encodeBase64(pub))), "signature does not match");
  }
  // A signature of one vector does not verify under another's key.
  EXPECT_EQ(errorText(verifyManifest("", encodeBase64(unhex(vectors[0].signature)), encodeBase64(unhex(vectors[1].pub)))),
            "signature does not match");
}

TEST(VerifyManifest, GeneratedKey) {
  const KeyPair k = newKey(), other = newKey();
  const std::string data = docWith("\"name\":\"signed\"");
  const std::string sig = sign(k.priv, data);
  const std::string sigText = encodeBase64(sig), pubText = encodeBase64(k.pub);
  // Base64 turns 3 bytes into 4 characters, rounded up: 64 bytes make 22 groups, or 88 characters
  // ending in "==", and 32 bytes make 11 groups, or 44 characters ending in "=". The cuts in the
  // table below depend on these lengths.
  ASSERT_EQ(sigText.size(), 88u);
  ASSERT_EQ(pubText.size(), 44u);
  std::string changedSig = sig;
  // Flipping one bit keeps the length at 64 bytes, so the signature still decodes and has to fail
  // in the verification itself.
  changedSig[10] ^= 1;

  // Whitespace around either text is trimmed, Unicode spaces included, but inside only line breaks
  // are tolerated. Cutting at 84 characters leaves 21 whole groups, which is correct base64 for 63
  // bytes, so the length check must catch it. The row of 86 underscores would make 64 bytes if the
  // URL alphabet were accepted. The key is checked before the signature, so when both are bad the
  // key's error is returned.
  const struct {
    std::string what, data, sig, pub;
    std::string error;  // empty: it verifies
  } cases[] = {
      {"good", data, sigText, pubText, ""},
      {"trailing line feed", data, sigText + "\n", pubText, ""},
      {"CRLF and spaces around", data, "  \r\n" + sigText + "\r\n", " " + pubText + "\n", ""},
      {"Unicode spaces around", data, "\xE3\x80\x80" + sigText + "\xC2\xA0\xC2\x85", "\xE2\x80\xA9" + pubText, ""},
      {"line breaks inside", data, sigText.substr(0, 40) + "\r\n" + sigText.substr(40), pubText, ""},
      {"one space added to the data", data + " ", sigText, pubText, "signature does not match"},
      {"one byte changed in the data", "x" + data.substr(1), sigText, pubText, "signature does not match"},
      {"one byte changed in the signature", data, encodeBase64(changedSig), pubText, "signature does not match"},
      {"wrong key", data, sigText, encodeBase64(other.pub), "signature does not match"},
      {"empty data", "", sigText, pubText, "signature does not match"},
      {"truncated signature", data, encodeBase64(sig.substr(0, 63)), pubText, "bad signature encoding"},
      {"signature text cut short", data, sigText.substr(0, 84), pubText, "bad signature encoding"},
      {"signature without padding", data, sigText.substr(0, 86), pubText, "bad signature encoding"},
      {"signature too long", data, encodeBase64(sig + "x"), pubText, "bad signature encoding"},
      {"space inside the signature", data, sigText.substr(0, 40) + " " + sigText.substr(40), pubText,
       "bad signature encoding"},
      {"empty signature", data, "", pubText, "bad signature encoding"},
      {"URL-safe signature", data, std::string(86, '_') + "==", pubText, "bad signature encoding"},
      {"public key of 31 bytes", data, sigText, encodeBase64(k.pub.substr(0, 31)), "no valid public key compiled in"},
      {"public key of 33 bytes", data, sigText, encodeBase64(k.pub + "x"), "no valid public key compiled in"},
      {"empty public key", data, sigText, "", "no valid public key compiled in"},
      {"blank public key", data, sigText, " \n", "no valid public key compiled in"},
      {"bad key and bad signature", data, "!!", encodeBase64(k.pub.substr(0, 31)), "no valid public key compiled in"},
      {"public key without padding", data, sigText, pubText.substr(0, 43), "no valid public key compiled in"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(errorText(verifyManifest(c.data, c.sig, c.pub)), c.error) << c.what;
  }
}

TEST(VerifyManifest, FullSizeManifest) {
  // A signed manifest at the limits verifies and parses; the bytes verified are the bytes read.
  const KeyPair k = newKey();
  std::vector<std::string> entries = {entry("index.html")};
  // The sizes 1 to 19999 add up to 199990000, well within the total limit, and at roughly 109
  // bytes an entry the text stays under the size limit for a manifest. Each entry has its own
  // hash, so a mix-up between entries would show.
  for (int i = 1; i < 20000; ++i) entries.push_back(entry("assets/\xC3\xA9t\xC3\xA9/f" + std::to_string(i), i, hashOf(i)));
  const std::string data = doc(entries);
  const std::string sig = encodeBase64(sign(k.priv, data)) + "\n";
  EXPECT_TRUE(verifyManifest(data, sig, encodeBase64(k.pub)).ok());
  auto m = parsed(data);
  ASSERT_TRUE(m);
  // Reads the last entry, which proves that the list was read in order through to its end.
  EXPECT_EQ(m->Files.back().H, hashOf(19999));
}

}  // namespace
}  // namespace tw
