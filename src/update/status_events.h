// The updater's changes to the status record, one method per event of the record's table, so
// that every state change of a check lives here. Each method is one `set` on the status holder
// and does nothing else (no waiting, no input or output), so any of them may run under another
// lock that is taken before the holder's own (content staged runs under the content store's
// promotion lock).
//
// The check's thread makes every event except file finished, which the transfer threads make.
#pragma once

#include <cstdint>

#include "base/error.h"
#include "manifest/manifest.h"
#include "update/update_state.h"

namespace tw {

class StatusEvents {
 public:
  explicit StatusEvents(updateState& st) : st_(st) {}

  // "checking", the previous error cleared.
  void checkBegins();
  // No base gave a manifest: "error" with its text, and the time of the check.
  void noManifest(const Error& e);
  // "downloading" from progress 0.
  void downloadBegins();
  // The bytes finished so far over the download's total.
  void fileFinished(double fraction);
  // A new set is pending: what the page announces.
  void contentStaged(const Manifest& m);
  // The launcher's executable has been replaced by the build of `version`.
  void launcherReplaced(int64_t version);
  // The time of the check, progress 0, then "error" with the outcome's text or "uptodate".
  void checkEnds(const Result<void>& outcome);

 private:
  updateState& st_;
};

}  // namespace tw
