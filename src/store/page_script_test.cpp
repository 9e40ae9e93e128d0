/*
 * Checks the page script purely as text: nothing here runs it, so a changed endpoint, delay or
 * label is caught but a script that misbehaves in a browser is not. The first test fixes the outer
 * shape and the size limit, the second the fragments that must or must not appear. Fragments are
 * matched byte for byte, wherever they stand, so their order is not checked.
 */
#include "store/page_script.h"

#include <gtest/gtest.h>

#include <string>

namespace tw {
namespace {

size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // Moving on by one character counts overlapping matches too: "aa" in "aaa" gives 2.
  for (size_t i = hay.find(needle); i != std::string_view::npos; i = hay.find(needle, i + 1)) ++n;
  return n;
}

TEST(PageScript, OneInlineScriptElementRunningAFunctionAtOnce) {
  std::string_view s = pageScript;
  EXPECT_EQ(count(s, "<script>"), 1u);
  EXPECT_EQ(count(s, "</script>"), 1u);
  // No other markup: the only '<' are those of the two tags, so nothing can end it early.
  EXPECT_EQ(count(s, "<"), 2u);
  // Together with the ending checked next, this puts the whole body inside one try. That covers
  // only the first run: callbacks called later by timers or events need their own catch.
  EXPECT_TRUE(s.starts_with("<script>(function(){try{"));
  EXPECT_TRUE(s.ends_with("}catch(e){}})()</script>"));
  // Small: every byte goes into each served index page.
  EXPECT_LE(s.size(), 2048u);
}

TEST(PageScript, TextsEndpointsOptionsAndTimings) {
  std::string_view s = pageScript;
  // Neighbouring literals without a comma join into one fragment, which is how the long styles are
  // split; a comma lost between two entries would merge them and the search would fail.
  const char* musts[] = {
      // guard flag
      "if(window.__twApp)return;window.__twApp=1;",
      // liveness
      "fetch('/__alive',{cache:'no-store',keepalive:true}).catch(function(){})",
      "ping();setInterval(ping,4000);",
      // goodbye
      "addEventListener('pagehide',function(){try{navigator.sendBeacon('/__gone')}catch(e){}});",
      // status poll, started together
      "fetch('/__update',{cache:'no-store'}).then(function(r){return r.json()})",
      "setTimeout(poll,6000);setInterval(poll,20000)",
      // the notices
      "box('c'+s.contentVersion,'Nouvelle version prête : '+(s.contentName||''),'Recharger',function(){location.reload()})",
      "box('l'+s.launcherVersion,\"L'application a été mise à jour : elle sera active au prochain lancement.\",'OK',"
      "function(){})",
      "'Plus tard'",
      "if(shown[id])return;try{if(window.KW.G.state==='play')return}catch(e){}shown[id]=1;",
      "setAttribute('role','status')",
      "a.onclick=function(){fn();d.remove()};b.onclick=function(){d.remove()};document.body.appendChild(d)",
      // the look
      "position:fixed;left:14px;top:14px;z-index:2147483647;max-width:min(92vw,420px);display:flex;flex-wrap:wrap;"
      "gap:10px;align-items:center;padding:10px 14px;border-radius:14px;border:2px solid #7fe3ff;"
      "background:linear-gradient(#22345a,#142039);color:#e9eef5;font:800 16px/1.25 '+B+';"
      "box-shadow:0 6px 0 #0d1420,0 10px 30px #000a",
      "B='\"Baloo 2\",Arial,sans-serif'",
      "font:800 16px '+B+';padding:6px 14px;border-radius:10px;border:2px solid #0d1420;background:#f0a830;"
      "color:#0d1420;cursor:pointer",
      "font:700 14px Arial,sans-serif;padding:6px 10px;border-radius:10px;border:1px solid #7fe3ff55;"
      "background:transparent;color:#cfe3ff;cursor:pointer",
  };
  for (const char* m : musts) EXPECT_NE(s.find(m), std::string_view::npos) << m;
  // Texts are set as text only.
  EXPECT_EQ(s.find("innerHTML"), std::string_view::npos);
  EXPECT_EQ(s.find("insertAdjacentHTML"), std::string_view::npos);
  // Exactly one assignment, so a second place that writes text fails here as well.
  EXPECT_EQ(count(s, ".textContent="), 1u);
}

}  // namespace
}  // namespace tw
