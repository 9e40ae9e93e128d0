// A random secret of the user's own, kept in a file that only this user can read. Copies of
// the launcher that hold the same key run for the same user; a program of another user can
// neither read the key nor plant one that a copy would take: the file must be a regular file
// of this user's, closed to everyone else.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace tw {

inline constexpr size_t userKeyBytes = 32;
inline constexpr char userKeyFile[] = "user.key";

// The key kept in folder/user.key (64 lowercase hexadecimal digits), as raw bytes. Made when
// missing: the folder with 0755 (as every data folder), the file with 0600, and never over a
// key that another copy made meanwhile, so that copies starting together agree. A file of this
// user's that is malformed or open to others is replaced by a new key. Errors: "PATH: reason"
// when it cannot be read or made, "PATH: not a key of this user's" for a link, a folder, a
// file of another user and the like.
Result<std::string> loadOrMakeUserKey(const std::string& folder);

// loadOrMakeUserKey(folder), done on the first call and kept: every later call gives the same
// answer. Any thread.
class UserKey {
 public:
  explicit UserKey(std::string folder) : folder_(std::move(folder)) {}
  const Result<std::string>& get() const;
  const std::string& folder() const { return folder_; }

 private:
  const std::string folder_;
  mutable std::once_flag once_;
  mutable std::optional<Result<std::string>> key_;
};

}  // namespace tw
