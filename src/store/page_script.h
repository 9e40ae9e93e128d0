// The script added to the game's index page (see indexWithScript in content.h).
//
// One inline <script> element without attributes whose body is a function expression that
// runs at once. In the page it pings /__alive at once and every 4 s, polls /__update 6 s after
// it starts and every 20 s, and shows a notice when a new game version is ready ("c" + its
// version) or when the launcher has been replaced ("l" + its version), but never while the
// game's state (window.KW.G.state) is "play". Every failure in the page is silent.
#pragma once

#include <string_view>

namespace tw {

extern const std::string_view pageScript;

}  // namespace tw
