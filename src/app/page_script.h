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

// The served index page with the page script, built for one page at a time.
class PageCache {
 public:
  // The index page with the page script inserted before its last "</body>" (or at its end),
  // cached for one `key` (the page's hash) at a time: with the cached key the given page is not
  // looked at. The returned buffer is shared between requests and never changed. Takes injMu;
  // any thread.
  std::shared_ptr<const std::string> indexWithScript(std::string_view page, const std::string& key);

 private:
  std::mutex injMu;  // guards injKey and injBuf only
  std::string injKey;
  std::shared_ptr<const std::string> injBuf;
};

}  // namespace tw
