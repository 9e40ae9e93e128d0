// A small log of what the launcher did, kept in its data folder for the player and for whoever
// helps them: one line per event, "2026-12-18T04:50:17Z [pid] text". It never grows without
// bound: a line that would take the file past its limit first moves the file to NAME.1
// (replacing the previous one), so the two files together hold at most twice the limit. It
// holds no secrets: the user name, password, query and fragment of every URL in a line are
// dropped before the line is written.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "base/unique_fd.h"

namespace tw {

class RunLog {
 public:
  static constexpr size_t defaultLimit = 256 * 1024;
  // Longer lines are cut here, so that no single line can break the bound.
  static constexpr size_t lineLimit = 4096;

  explicit RunLog(std::string path, size_t limit = defaultLimit);

  // Appends one line; any thread. Several processes may write one log: each write goes to
  // the end of the file and the file is opened again when another process moved it away. A
  // log that cannot be written loses the line without a word.
  void write(std::string_view text);

  const std::string& path() const { return path_; }

 private:
  const std::string path_;
  const size_t limit_;
  std::mutex mu_;  // guards fd_ and the rotation
  UniqueFd fd_;
};

// `text` with the user name, password, query and fragment of each URL ("scheme://...")
// removed; line breaks become a line break and two spaces, other control characters "?".
std::string logText(std::string_view text);

// The process's log, in the data folder under the name "tamblewick.log"; the folder is created
// when missing. Before openRunLog, logLine does nothing. Called once, on the main thread,
// before other threads that log start.
void openRunLog(const std::string& dataDir);
void logLine(std::string_view text);

}  // namespace tw
