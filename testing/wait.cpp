/*
 * Polls a condition on the caller's thread until it holds or the time is up, and builds the text
 * that explains a time-out.
 */
#include "testing/wait.h"

#include <exception>
#include <thread>

namespace tw::testing {

namespace {

// The condition's answer; a throw counts as "not yet", its text kept.
bool holds(const std::function<bool()>& condition, std::string& lastError) {
  try {
    return condition();
  } catch (const std::exception& e) {
    lastError = e.what();
  } catch (...) {
    lastError = "an exception of an unknown type";
  }
  return false;
}

}  // namespace

// The condition is asked before the clock, so it runs at least once even with a limit of zero, and
// once more after the last pause. With a limit of 25 ms and pauses of 10 ms it is asked at about
// 0, 10, 20 and 30 ms.
Waited waitUntil(const std::string& what, const std::function<bool()>& condition,
                 const std::function<std::string()>& seen, WaitOptions options) {
  const auto end = std::chrono::steady_clock::now() + options.limit;
  std::string lastError;
  for (;;) {
    if (holds(condition, lastError)) return {true, ""};
    if (std::chrono::steady_clock::now() >= end) break;
    std::this_thread::sleep_for(options.every);
  }
  std::string text = "waited " + std::to_string(options.limit.count()) + " ms for " + what + " in vain";
  // The error may be older than the last poll: a later plain false does not clear it.
  if (!lastError.empty()) text += "\nlast error of the poll: " + lastError;
  if (seen) {
    std::string state;
    try {
      state = seen();
    } catch (const std::exception& e) {
      state = std::string("(could not be read: ") + e.what() + ")";
    }
    text += "\nseen: " + state;
  }
  return {false, text};
}

}  // namespace tw::testing
