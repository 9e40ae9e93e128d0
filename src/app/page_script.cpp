/*
 * Puts a script into the index page and derives a tag that changes with either the page hash or
 * the script. PageCache hashes its script once, at construction, and keeps the last page it built
 * under the caller's key, sharing it by pointer. In the browser the script pings /__alive every 4
 * seconds and polls /__update, first after 6 seconds and then every 20, to show a notice when new
 * content or a new launcher is ready.
 */
#include "app/page_script.h"

#include "base/sha256.h"

namespace tw {

// Kept on purpose in one compact text: every byte of it goes into each served index page.
// Texts are set with textContent, never as markup. `shown` remembers the notices of this page.
// The goodbye on `pagehide` (the window closed, a reload, the page left) lets the launcher end
// soon after the window closes even when the browser runs on.
static constexpr char script[] =
    "<script>(function(){try{"
    "if(window.__twApp)return;window.__twApp=1;"
    "var shown={},B='\"Baloo 2\",Arial,sans-serif';"
    "function ping(){try{fetch('/__alive',{cache:'no-store',keepalive:true}).catch(function(){})}catch(e){}}"
    "function el(t,c,x){var n=document.createElement(t);n.style.cssText=c;if(x!=null)n.textContent=x;return n}"
    "function box(id,msg,btn,fn){"
    "if(shown[id])return;"
    "try{if(window.KW.G.state==='play')return}catch(e){}"
    "shown[id]=1;"
    "var d=el('div','position:fixed;left:14px;top:14px;z-index:2147483647;max-width:min(92vw,420px);"
    "display:flex;flex-wrap:wrap;gap:10px;align-items:center;padding:10px 14px;border-radius:14px;"
    "border:2px solid #7fe3ff;background:linear-gradient(#22345a,#142039);color:#e9eef5;"
    "font:800 16px/1.25 '+B+';box-shadow:0 6px 0 #0d1420,0 10px 30px #000a'),"
    "a=el('button','font:800 16px '+B+';padding:6px 14px;border-radius:10px;border:2px solid #0d1420;"
    "background:#f0a830;color:#0d1420;cursor:pointer',btn),"
    "b=el('button','font:700 14px Arial,sans-serif;padding:6px 10px;border-radius:10px;"
    "border:1px solid #7fe3ff55;background:transparent;color:#cfe3ff;cursor:pointer','Plus tard');"
    "d.setAttribute('role','status');"
    "d.appendChild(el('span','',msg));d.appendChild(a);d.appendChild(b);"
    "a.onclick=function(){fn();d.remove()};"
    "b.onclick=function(){d.remove()};"
    "document.body.appendChild(d)}"
    "function poll(){try{fetch('/__update',{cache:'no-store'}).then(function(r){return r.json()})"
    ".then(function(s){"
    "if(s.contentReady===true)box('c'+s.contentVersion,'Nouvelle version prête : '+(s.contentName||''),"
    "'Recharger',function(){location.reload()});"
    "if(s.launcherReady===true)box('l'+s.launcherVersion,"
    "\"L'application a été mise à jour : elle sera active au prochain lancement.\","
    "'OK',function(){})"
    "}).catch(function(){})}catch(e){}}"
    "ping();setInterval(ping,4000);"
    "addEventListener('pagehide',function(){try{navigator.sendBeacon('/__gone')}catch(e){}});"
    "setTimeout(poll,6000);setInterval(poll,20000)"
    "}catch(e){}})()</script>";

// The -1 drops the terminating NUL, which would otherwise be served inside the page.
const std::string_view pageScript(script, sizeof script - 1);

namespace {
std::string scriptHash(std::string_view script) { return sha256Hex(script).substr(0, 12); }
std::string tagOf(std::string_view pageHash, std::string_view shortHash) {
  // The quotes are part of the result: page hash ab12 and short hash 0123456789ab give
  // "ab12-i0123456789ab".
  return "\"" + std::string(pageHash) + "-i" + std::string(shortHash) + "\"";
}
}  // namespace

// Hashes the script on every call; for the same script and page hash the result equals
// PageCache::tag.
std::string indexTag(std::string_view pageHash, std::string_view script) {
  return tagOf(pageHash, scriptHash(script));
}

PageCache::PageCache(std::string_view script) : script_(script), scriptHash_(scriptHash(script)) {}

std::string PageCache::tag(std::string_view pageHash) const { return tagOf(pageHash, scriptHash_); }

// The key must change whenever the page does, because a hit returns the stored buffer without
// looking at page. There is one slot, so alternating keys rebuild each time. The lock is held
// while building, so simultaneous callers with the same key share one result.
std::shared_ptr<const std::string> PageCache::indexWithScript(std::string_view page, const std::string& key) {
  std::lock_guard<std::mutex> lock(injMu);
  if (key == injKey && injBuf && !injBuf->empty()) return injBuf;
  auto buf = std::make_shared<std::string>();
  buf->reserve(page.size() + script_.size());
  // The last match is used, so an earlier "</body>" inside a script or text is left alone. In
  // "<p>a</p></body></html>" i is 8 and the script lands between the paragraph and the closing
  // tag. The search is case-sensitive; without a match the script goes at the end.
  size_t i = page.rfind("</body>");
  if (i == std::string_view::npos) {
    buf->append(page);
    buf->append(script_);
  } else {
    buf->append(page.substr(0, i));
    buf->append(script_);
    buf->append(page.substr(i));
  }
  injKey = key;
  // Callers still holding the previous buffer keep it alive and unchanged, since a rebuild fills a
  // new string.
  injBuf = std::move(buf);
  return injBuf;
}

}  // namespace tw
