/*
 * Checks parseCommandLine and usageText, mostly through tables of argument lists with one parse
 * per row. Accepted rows expect a full Options value, status -1 and no text; refused rows expect
 * status 2 and the exact message followed by the usage text; help requests expect status 0 and the
 * usage text alone. One `usage` constant serves three of the tests, so a changed help line or
 * default port fails all three.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// Written out by hand rather than built from the option table, so a slip in the table or the
// layout can't hide. It holds the program name, so tests comparing against it must pass
// "./tamblewick", and the default port as plain digits, which must match build::defaultPort.
const char* const usage =
    "Usage of ./tamblewick:\n"
    "  -data-dir string\n"
    "    \tfolder for the saves, the browser profile and the downloaded updates\n"
    "  -game-root string\n"
    "    \tfolder holding game/ and baseline.json (builds that do not embed the game)\n"
    "  -no-update\n"
    "    \tnever look for an update\n"
    "  -port int\n"
    "    \tport of the local server (default 47831)\n"
    "  -serve-only\n"
    "    \tserve the game and print the URL, open no window\n"
    "  -update-base string\n"
    "    \tupdate server(s), comma separated (default: the ones compiled in)\n"
    "  -version\n"
    "    \tprint the launcher version\n";

// The option table begins with serve-only, so this also fails if the sort by name is lost.
TEST(CommandLine, UsageText) { EXPECT_EQ(usageText("./tamblewick"), usage); }

TEST(CommandLine, Accepted) {
  struct Case {
    std::vector<std::string> args;
    Options want;
  };
  // Starts from the default Options, so a row names only the fields its arguments change; the
  // others must still hold their defaults.
  auto with = [](auto change) {
    Options o;
    change(o);
    return o;
  };
  // "--serve-only=false" and "--update-base=" set a field to what it already was, so their wanted
  // values leave it out. With "-port" given twice the last one wins. The prefixes work out as 0x1F
  // = 16 + 15 = 31 and 017 = 8 + 7 = 15.
  const Case cases[] = {
      {{}, Options{}},
      {{"-serve-only"}, with([](Options& o) { o.serveOnly = true; })},
      {{"--serve-only=false", "-no-update=T"}, with([](Options& o) { o.noUpdate = true; })},
      {{"-version=1"}, with([](Options& o) { o.version = true; })},
      {{"--port=8080"}, with([](Options& o) { o.port = 8080; })},
      {{"-port", "-5"}, with([](Options& o) { o.port = -5; })},
      {{"-port", "0"}, with([](Options& o) { o.port = 0; })},
      {{"-port=0x1F"}, with([](Options& o) { o.port = 31; })},
      {{"-port=0X1f"}, with([](Options& o) { o.port = 31; })},
      {{"-port=0o17"}, with([](Options& o) { o.port = 15; })},
      {{"-port=017"}, with([](Options& o) { o.port = 15; })},
      {{"-port=-0b101"}, with([](Options& o) { o.port = -5; })},
      {{"-port=+7"}, with([](Options& o) { o.port = 7; })},
      {{"-port=47_831"}, with([](Options& o) { o.port = 47831; })},
      {{"-port=0x_1f"}, with([](Options& o) { o.port = 31; })},
      {{"-port=9223372036854775807"}, with([](Options& o) { o.port = INT64_MAX; })},
      {{"-port=-9223372036854775808"}, with([](Options& o) { o.port = INT64_MIN; })},
      {{"-port", "1", "-port", "2"}, with([](Options& o) { o.port = 2; })},
      {{"-game-root", "-x", "-data-dir=a=b", "--update-base="},
       with([](Options& o) { o.gameRoot = "-x", o.dataDir = "a=b"; })},
      {{"-update-base", "http://a,http://b"}, with([](Options& o) { o.updateBase = "http://a,http://b"; })},
      // Parsing stops at a non-option, a lone dash, or after "--"; the rest is ignored.
      {{"-serve-only", "false", "-nope"}, with([](Options& o) { o.serveOnly = true; })},
      {{"-", "-nope"}, Options{}},
      {{"--", "-version"}, Options{}},
      {{"game", "-version"}, Options{}},
      // What macOS adds at the first start of a downloaded app, wherever it stands.
      {{"-psn_0_1234567", "-port", "0", "-serve-only"}, with([](Options& o) { o.port = 0, o.serveOnly = true; })},
      {{"-serve-only", "-psn_12_345"}, with([](Options& o) { o.serveOnly = true; })},
      {{"-game-root", "-psn_0_1", "dir"}, with([](Options& o) { o.gameRoot = "dir"; })},
      {{"--", "-psn_0_1", "-version"}, Options{}},
  };
  for (const auto& c : cases) {
    ParsedCommandLine got = parseCommandLine("tamblewick", c.args);
    // The rows have no names, so the joined arguments tell which one failed.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(got.exitStatus, -1) << shown << got.stderrText;
    EXPECT_EQ(got.stderrText, "") << shown;
    // Options defines no equality operator, so the fields are compared one by one; a new field
    // needs its own line here or goes unchecked.
    const Options& o = got.options;
    EXPECT_EQ(o.serveOnly, c.want.serveOnly) << shown;
    EXPECT_EQ(o.port, c.want.port) << shown;
    EXPECT_EQ(o.gameRoot, c.want.gameRoot) << shown;
    EXPECT_EQ(o.dataDir, c.want.dataDir) << shown;
    EXPECT_EQ(o.updateBase, c.want.updateBase) << shown;
    EXPECT_EQ(o.noUpdate, c.want.noUpdate) << shown;
    EXPECT_EQ(o.version, c.want.version) << shown;
  }
}

// Messages name the option with one dash however it was typed: "--nope=3" is reported as -nope,
// its value cut off. Bad syntax is the exception and shows the argument whole, as in "---x".
TEST(CommandLine, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the line before the usage text
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=3"}, "flag provided but not defined: -nope"},
      {{"-version", "-nope"}, "flag provided but not defined: -nope"},
      {{"-Port=1"}, "flag provided but not defined: -Port"},
      {{"-port"}, "flag needs an argument: -port"},
      {{"--game-root"}, "flag needs an argument: -game-root"},
      {{"-port=abc"}, "invalid value \"abc\" for flag -port: parse error"},
      {{"-port="}, "invalid value \"\" for flag -port: parse error"},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error"},
      {{"-port", "0x"}, "invalid value \"0x\" for flag -port: parse error"},
      {{"-port", "1__0"}, "invalid value \"1__0\" for flag -port: parse error"},
      {{"-port", "_10"}, "invalid value \"_10\" for flag -port: parse error"},
      {{"-port", "10_"}, "invalid value \"10_\" for flag -port: parse error"},
      {{"-port", "--1"}, "invalid value \"--1\" for flag -port: parse error"},
      {{"-port", " 1"}, "invalid value \" 1\" for flag -port: parse error"},
      {{"-port", "a\"b\\\n\t"}, "invalid value \"a\\\"b\\\\\\n\\t\" for flag -port: parse error"},
      {{"-port", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -port: value out of range"},
      {{"-port", "-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -port: value out of range"},
      {{"-port", "0xffffffffffffffffff"}, "invalid value \"0xffffffffffffffffff\" for flag -port: value out of range"},
      {{"-serve-only=yes"}, "invalid boolean value \"yes\" for -serve-only: parse error"},
      {{"-version="}, "invalid boolean value \"\" for -version: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=1"}, "bad flag syntax: --=1"},
      // Only the serial number's exact shape is dropped.
      {{"-psn_"}, "flag provided but not defined: -psn_"},
      {{"-psn_0"}, "flag provided but not defined: -psn_0"},
      {{"-psn_0_"}, "flag provided but not defined: -psn_0_"},
      {{"-psn__1"}, "flag provided but not defined: -psn__1"},
      {{"-psn_0_1x"}, "flag provided but not defined: -psn_0_1x"},
      {{"-psn_0_1_2"}, "flag provided but not defined: -psn_0_1_2"},
      {{"-psn_0_1=2"}, "flag provided but not defined: -psn_0_1"},
      {{"--psn_0_1"}, "flag provided but not defined: -psn_0_1"},
      {{"-PSN_0_1"}, "flag provided but not defined: -PSN_0_1"},
  };
  for (const auto& c : cases) {
    ParsedCommandLine got = parseCommandLine("./tamblewick", c.args);
    EXPECT_EQ(got.exitStatus, 2) << c.message;
    // Equality, not a search: the message must come first, with one line feed between it and the
    // usage text and nothing after.
    EXPECT_EQ(got.stderrText, c.message + "\n" + usage);
  }
}

// "-help=0" still counts as a request, because the value is split off before the name is tested,
// and a valid "-port=1" ahead of "-h" doesn't prevent it.
TEST(CommandLine, HelpRequests) {
  // The first element spells out its type so that the loop can deduce the list's; bare braces have
  // none.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"--help"}, {"-help=0"}, {"-port=1", "-h"}}) {
    ParsedCommandLine got = parseCommandLine("./tamblewick", args);
    EXPECT_EQ(got.exitStatus, 0);
    EXPECT_EQ(got.stderrText, usage);
  }
}

}  // namespace
}  // namespace tw
