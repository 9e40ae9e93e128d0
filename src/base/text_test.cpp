// The text rules both programs share: UTF-8, JSON strings, base64, hexadecimal digits.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/hex.h"
#include "base/json_string.h"
#include "base/text.h"
#include "base/utf8.h"

namespace tw {
namespace {

TEST(Utf8, WellFormed) {
  struct Case {
    std::string text;
    bool valid;
  };
  // The limits are tested from both sides: f4 8f bf bf is U+10FFFF, the highest code point, and f4
  // 90 80 80 is the one after it. In the last case a lead byte is followed by "(", which continues
  // nothing.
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
  for (const auto& c : cases) EXPECT_EQ(utf8::valid(c.text), c.valid) << testing::PrintToString(c.text);
  // Five bytes but three characters, as each accented letter takes two.
  EXPECT_EQ(utf8::codePoints("\xc3\xa9t\xc3\xa9"), 3u);
  EXPECT_EQ(utf8::codePoints("\xf0\x9f\x8d\x82x"), 2u);
}

TEST(JsonString, MinimalEscapes) {
  const auto minimal = [](std::string_view s) { return jsonString(s, JsonEscapes::minimal); };
  // The length is given because a plain literal would end at the zero byte.
  EXPECT_EQ(minimal(std::string("a\0b", 3)), "\"a\\u0000b\"");
  EXPECT_EQ(minimal("\x1b[1m"), "\"\\u001b[1m\"");
  EXPECT_EQ(minimal("\\\"\b\f\n\r\t"), "\"\\\\\\\"\\b\\f\\n\\r\\t\"");
  // 0x7F is a control character too, yet it stays raw: only those below 0x20 are escaped.
  EXPECT_EQ(minimal("\xc3\xa9\x7f"), "\"\xc3\xa9\x7f\"");
  EXPECT_EQ(minimal("<a&b> \xe2\x80\xa8 \xff"), "\"<a&b> \xe2\x80\xa8 \xff\"");
}

TEST(JsonString, HtmlSafeEscapes) {
  const auto safe = [](std::string_view s) { return jsonString(s, JsonEscapes::htmlSafe); };
  EXPECT_EQ(safe("\\\"\b\f\n\r\t\x01\x7f"), "\"\\\\\\\"\\b\\f\\n\\r\\t\\u0001\x7f\"");
  EXPECT_EQ(safe("<a&b>"), "\"\\u003ca\\u0026b\\u003e\"");
  // U+202A, right after the two escaped separators, must come through unchanged.
  EXPECT_EQ(safe("\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaa"), "\"\\u2028\\u2029\xe2\x80\xaa\"");
  // The stray ff and both bytes of the cut-off e2 82 give one replacement each, hence three.
  EXPECT_EQ(safe("\xc3\xa9\xff\xe2\x82"), "\"\xc3\xa9\\ufffd\\ufffd\\ufffd\"");
}

TEST(Base64, EncodesAndDecodesStandardText) {
  // Lengths 0 to 4 cover each padding case, and the last row has bytes above 0x7F and the "/"
  // digit.
  const struct {
    std::string bytes, text;
  } cases[] = {{"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {"\xff\xfe\xfd\xfc", "//79/A=="}};
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.bytes), c.text);
    EXPECT_EQ(decodeBase64(c.text), c.bytes) << c.text;
  }
}

TEST(Hex, DigitsBothWays) {
  std::string out;
  appendHex(out, 0x2028, 4);
  // Lands behind the first four digits, since appendHex adds to the text and does not replace it.
  appendHex(out, 0xAB, 2);
  EXPECT_EQ(out, "2028ab");
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('f'), 15);
  EXPECT_EQ(hexValue('F'), 15);
  // "g" and "/" sit just outside the accepted ranges, after "f" and before "0".
  EXPECT_EQ(hexValue('g'), -1);
  EXPECT_EQ(hexValue('/'), -1);
}

TEST(Text, TrimAndSplit) {
  EXPECT_EQ(trim(" \t a b \t", " \t"), "a b");
  EXPECT_EQ(trim(" \t ", " \t"), "");
  // A no-break space and an ideographic space are mixed with ASCII ones, so both kinds must be
  // trimmed in turn.
  EXPECT_EQ(utf8::trimSpace("\xC2\xA0 x\n\xE3\x80\x80\r"), "x");
  EXPECT_EQ(utf8::trimSpace("\xC2\xA0\xC2"), "\xC2");  // half a space stays
  using Pieces = std::vector<std::string_view>;
  EXPECT_EQ(splitText("a,,b", ','), (Pieces{"a", "", "b"}));
  EXPECT_EQ(splitText("", ','), (Pieces{""}));
  // Separators at the ends give empty pieces, which cleanPath relies on being able to skip.
  EXPECT_EQ(splitText("/a/", '/'), (Pieces{"", "a", ""}));
}

}  // namespace
}  // namespace tw
