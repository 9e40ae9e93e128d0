// Waiting in a test for another program or thread: a bounded poll of a condition, never a
// fixed sleep. What is waited for is named, so that a time-out says what did not happen and
// what the test saw instead.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

namespace tw::testing {

// The end of a wait: true when the condition held in time; otherwise `text` says what was
// waited for, for how long, and what was seen last.
struct Waited {
  bool ok = false;
  std::string text;
  explicit operator bool() const { return ok; }
  friend std::ostream& operator<<(std::ostream& os, const Waited& w) { return os << w.text; }
};

struct WaitOptions {
  std::chrono::milliseconds limit = std::chrono::seconds(60);  // far beyond any loaded machine's need
  std::chrono::milliseconds every = std::chrono::milliseconds(10);
};

// Calls `condition` until it is true or `limit` has passed, pausing `every` between calls.
// A condition that throws has not held yet: the thing polled may fail while it starts or
// changes (a refused connection, a file half written); its last error is part of the
// time-out's text. `seen` describes the state at the time-out (an output so far, a log, a
// status record); it may be empty.
Waited waitUntil(const std::string& what, const std::function<bool()>& condition,
                 const std::function<std::string()>& seen = {}, WaitOptions options = {});

}  // namespace tw::testing
