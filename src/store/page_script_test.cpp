#include "store/page_script.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t i = hay.find(needle); i != std::string_view::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

// What the script does in a page (its pings and polls, its notices, their texts, buttons and
// look, its silence when the launcher is gone) is tested in a real browser by
// tests/browser/page_script.test.mjs. Here: what its insertion into any index page relies on.
TEST(PageScript, OneInlineScriptElementRunningAFunctionAtOnce) {
  std::string_view s = pageScript;
  EXPECT_EQ(count(s, "<script>"), 1u);
  EXPECT_EQ(count(s, "</script>"), 1u);
  // No other markup: the only '<' are those of the two tags, so nothing can end it early.
  EXPECT_EQ(count(s, "<"), 2u);
  EXPECT_TRUE(s.starts_with("<script>(function(){try{"));
  EXPECT_TRUE(s.ends_with("}catch(e){}})()</script>"));
  // Small: every byte goes into each served index page.
  EXPECT_LE(s.size(), 2048u);
}

}  // namespace
}  // namespace tw
