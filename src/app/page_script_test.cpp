#include "app/page_script.h"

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

// The index page with the script: before the last exact "</body>", or at the end.
TEST(PageCache, IndexWithScriptPlacement) {
  const std::string S(pageScript);
  struct Case {
    std::string page;
    std::string want;
  } cases[] = {
      {"<html><body>x</body></html>", "<html><body>x" + S + "</body></html>"},
      {"a</body>b</body>c", "a</body>b" + S + "</body>c"},
      {"<HTML><BODY>x</BODY></HTML>", "<HTML><BODY>x</BODY></HTML>" + S},
      {"<p>no closing tag", "<p>no closing tag" + S},
      {"", S},
      {"</body>", S + "</body>"},
      {"x</body", "x</body" + S},
      {"</body>\n</Body>", S + "</body>\n</Body>"},
  };
  PageCache store;
  int k = 0;
  for (const auto& c : cases) {
    auto got = store.indexWithScript(c.page, "key" + std::to_string(k++));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.page;
  }
}

TEST(PageCache, IndexWithScriptCache) {
  PageCache store;
  const std::string h1(64, '1'), h2(64, '2');
  auto first = store.indexWithScript("<body>one</body>", h1);
  // Same key: the same buffer, the page given is not looked at.
  auto again = store.indexWithScript("<body>something else</body>", h1);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(*again, "<body>one" + std::string(pageScript) + "</body>");

  std::weak_ptr<const std::string> old = first;
  first.reset();
  again.reset();
  auto second = store.indexWithScript("<body>two</body>", h2);
  EXPECT_EQ(*second, "<body>two" + std::string(pageScript) + "</body>");
  EXPECT_TRUE(old.expired());  // the cache keeps one page only
  EXPECT_EQ(store.indexWithScript("ignored", h2).get(), second.get());
  // Back to the first key: rebuilt from the page given.
  auto back = store.indexWithScript("<body>one again</body>", h1);
  EXPECT_NE(back.get(), second.get());
  EXPECT_EQ(*back, "<body>one again" + std::string(pageScript) + "</body>");
  // An empty key is a key like any other.
  auto empty1 = store.indexWithScript("p", "");
  EXPECT_EQ(store.indexWithScript("q", "").get(), empty1.get());
}

}  // namespace
}  // namespace tw
