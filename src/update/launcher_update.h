// Moving a verified launcher build into the executable's place.
//
// The executable's name holds a complete program at every instant: the previous build is kept
// by a second name (a hard link, exe + ".old") and the new build is moved over the name in one
// rename. Where the file system makes no hard links, the previous build is renamed aside
// first, and the name is empty until the second rename.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace tw {

// The two calls of the swap that change names, with the system's signature (0, or -1 and
// errno). Tests replace them to make one fail; everything else uses the system's own.
struct SwapCalls {
  std::function<int(const char* from, const char* to)> link;
  std::function<int(const char* from, const char* to)> rename;
  static SwapCalls system();
};

// Puts `fresh`, a complete build beside `exe`, in `exe`'s place and keeps the previous build as
// exe + ".old" (an earlier ".old" is removed first). On failure `fresh` is removed and `exe`
// names the previous build; the error text is "launcher: cannot replace the program here
// (%w)" when the previous build could not be kept aside, "launcher: %w" when the new one could
// not take the name.
Result<void> swapIntoPlace(const std::string& exe, const std::string& fresh,
                           const SwapCalls& calls = SwapCalls::system());

}  // namespace tw
