// The script added to the game's index page, and the index page with it inserted.
//
// One inline <script> element without attributes whose body is a function expression that
// runs at once. In the page it pings /__alive at once and every 4 s, polls /__update 6 s after
// it starts and every 20 s, and shows a notice when a new game version is ready ("c" + its
// version) or when the launcher has been replaced ("l" + its version), but never while the
// game's state (window.KW.G.state) is "play". Every failure in the page is silent.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tw {

extern const std::string_view pageScript;

// The index page's entity tag: the page's hash `pageHash`, "-i", then the first 12 hexadecimal
// digits of the SHA-256 of `script`, between double quotes. A launcher whose page script
// differs gives another tag for the same page, so a browser's revalidation fetches the page.
std::string indexTag(std::string_view pageHash, std::string_view script = pageScript);

// The served index page with the page script, built for one page at a time.
class PageCache {
 public:
  // `script` must outlive the cache (the compiled-in script does); tests give another one.
  explicit PageCache(std::string_view script = pageScript);

  // The entity tag of the page whose hash is `pageHash`, served with this cache's script.
  std::string tag(std::string_view pageHash) const;

  // The index page with the page script inserted before its last "</body>" (or at its end),
  // cached for one `key` (the page's hash) at a time: with the cached key the given page is not
  // looked at. The returned buffer is shared between requests and never changed. Takes injMu;
  // any thread.
  std::shared_ptr<const std::string> indexWithScript(std::string_view page, const std::string& key);

 private:
  const std::string_view script_;
  const std::string scriptHash_;  // short hash of script_, fixed at construction
  std::mutex injMu;  // guards injKey and injBuf only
  std::string injKey;
  std::shared_ptr<const std::string> injBuf;
};

}  // namespace tw
