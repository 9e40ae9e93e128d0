/*
 * Pins down what parseArgs and parseDecimal accept, and the exact error texts, so rewording a
 * message means changing the table of mistakes too.
 */
#include "tools/publish/command_line.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// One option with a long name only, one with both forms, and one flag without a value.
const std::vector<OptionDef> defs = {{"version", 0, true}, {"output", 'o', true}, {"prune", 0, false}};

TEST(PublishCommandLine, OptionForms) {
  // Covers the four ways to give a value, and a "--version" after "--", which must come out as an
  // operand. The repeated output option must keep its three values in order.
  auto r = parseArgs({"dir", "--version", "3", "--output=a=b", "-o", "x", "-oy", "--prune", "--", "--version"}, defs);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->operands, (std::vector<std::string>{"dir", "--version"}));
  std::vector<std::pair<std::string, std::string>> want = {
      {"version", "3"}, {"output", "a=b"}, {"output", "x"}, {"output", "y"}, {"prune", ""}};
  EXPECT_EQ(r->options, want);
  EXPECT_FALSE(r->help);
}

TEST(PublishCommandLine, Mistakes) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--version"}, "option --version needs a value"},
      {{"-o"}, "option -o needs a value"},
      {{"--prune=yes"}, "option --prune takes no value"},
  };
  for (const auto& c : cases) {
    auto r = parseArgs(c.args, defs);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(PublishCommandLine, HelpAndLoneDash) {
  auto r = parseArgs({"-", "-h"}, defs);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->help);
  EXPECT_EQ(r->operands, std::vector<std::string>{"-"});
}

TEST(PublishCommandLine, Integers) {
  EXPECT_EQ(parseDecimal("42"), 42);
  EXPECT_EQ(parseDecimal("-7"), -7);
  EXPECT_EQ(parseDecimal("9223372036854775807"), INT64_MAX);
  // Each entry breaks one rule; 9223372036854775808 is INT64_MAX plus one, so it tests overflow.
  for (const char* bad : {"", "+1", "1.0", "1e3", " 1", "1 ", "0x10", "9223372036854775808", "abc"}) {
    EXPECT_FALSE(parseDecimal(bad)) << bad;
  }
}

}  // namespace
}  // namespace tw
