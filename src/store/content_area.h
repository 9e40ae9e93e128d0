// Who may use a data folder's content area when several copies of the launcher start on it.
//
// One copy owns the area: it holds an exclusive lock on content/lock for its whole life, it
// alone cleans and changes the area, and it records in content/owner the port it serves on
// and its token (copy_proof.h), so that a later start on the same data folder can show that
// copy's game instead of serving beside it. A copy that serves the area without owning it
// (no owner could be reached) holds a shared lock on content/serving for its whole life, and
// an owner's start-up removes no blob while such a lock is held: what a running copy serves is
// never taken from under it.
//
// The locks are advisory locks on open files (flock): the system releases them when the
// process ends, however it ends.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tw {

// The outcome of one attempt to own the area.
struct AreaClaim {
  enum class Holder {
    self,    // this process owns the area
    other,   // another running process holds the lock
    nobody,  // no lock can be had here (a folder that cannot be written, something else at the lock's name)
  };
  UniqueFd lock;  // the locked content/lock while held by this process
  Holder holder = Holder::nobody;
  // With `nobody`: why, as "PATH: reason" (the file system's text).
  std::optional<Error> error;

  bool owned() const { return holder == Holder::self; }
};

// Tries once, without waiting, to take the area's lock (making content/ and content/lock when
// missing; a link or anything but a regular file at the lock's name is no lock).
AreaClaim claimArea(const std::string& dataDir);

// Where the owner serves.
struct OwnerAddress {
  int port = 0;
  std::string token;
};

// content/owner: "PORT TOKEN" and a line feed, written through a temporary name. Only the owner
// writes it, once its server answers.
Result<void> recordOwner(const std::string& dataDir, const OwnerAddress& owner);
// The recorded address; none when the file is missing or not of that form. It may be an earlier
// owner's: the caller checks that the copy on that port answers with that token.
std::optional<OwnerAddress> readOwner(const std::string& dataDir);

// A copy that serves without owning the area: a shared lock on content/serving, held while the
// descriptor stays open. Waits a few seconds at most for an owner's clean-up to end; invalid
// when the lock cannot be had.
UniqueFd holdServing(const std::string& contentDir);

// The owner's start-up, before it removes blobs: the exclusive lock on content/serving, taken
// without waiting and held during the removal. Invalid when another copy serves the area or
// the lock cannot be had: no blob may be removed then.
UniqueFd excludeServing(const std::string& contentDir);

}  // namespace tw
