// A read-only view of the file tree below one folder (the baseline `game` folder).
// Paths are relative and "/"-separated. The view refuses a path that begins or ends with a
// slash, has an empty, "." or ".." element, or holds a zero byte, and it never opens a file
// outside the folder, also not through a symbolic link; a link that stays inside is followed.
// Immutable after construction; safe to use from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

class DirView {
 public:
  DirView() = default;  // an empty view opens nothing
  explicit DirView(std::string root);

  const std::string& root() const { return root_; }
  bool empty() const { return root_.empty(); }

  // Whether the view accepts the name at all (text only; touches no file).
  static bool validName(std::string_view name);

  // Opens the file for reading; the caller owns and closes the descriptor.
  Result<int> open(std::string_view name) const;

 private:
  std::string root_;
};

}  // namespace tw
