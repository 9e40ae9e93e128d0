// A read-only view of the file tree below one folder (the baseline `game` folder).
//
// Names are relative and "/"-separated. The view refuses a name that begins or ends with a
// slash, has an empty, "." or ".." element, or holds a zero byte; the root itself is named
// ".". It never opens anything outside the folder: every element is opened relative to the
// folder it lies in without letting the system follow a link, and a symbolic link met on the
// way is resolved by the view itself, against the real folders it has walked, so a link that
// stays inside the folder is followed and one that leads out (by "..", by an absolute target
// elsewhere, or through another link) is refused. Nothing can be swapped in between the check
// and the open, because there is no separate check.
//
// `open` gives regular files only (and the root folder for "."), opened for reading; a named
// pipe, socket or device inside the folder is refused without blocking.
//
// Immutable after construction; copies share the open root folder; safe to use from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tw {

class DirView {
 public:
  DirView() = default;  // an empty view opens nothing
  // Opens the root folder once; when that fails, each `open` tries again.
  explicit DirView(std::string root);

  const std::string& root() const { return root_; }
  bool empty() const { return root_.empty(); }

  // Whether the view accepts the name at all (text only; touches no file).
  static bool validName(std::string_view name);

  // Opens the file for reading; the caller owns the descriptor. Error texts are
  // "open NAME: reason".
  Result<UniqueFd> open(std::string_view name) const;

 private:
  struct Root;
  static std::shared_ptr<const Root> openRoot(const std::string& root);
  std::string root_;
  std::shared_ptr<const Root> dir_;  // the open root folder, shared by copies; null when it failed
};

}  // namespace tw
