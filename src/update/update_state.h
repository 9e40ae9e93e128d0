// The update status record and its holder. Written by the updater (under the holder's lock),
// read by the HTTP server for /__update, changed by the server on promotion. `mu` is always
// the innermost lock: nothing waits or does input or output under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// What the updater is doing: idle until the first check, then checking and perhaps
// downloading, until the check ends up to date or in error.
enum class UpdatePhase { idle, checking, downloading, uptodate, error };

// The text of a phase in the JSON form and the run log: "idle", "checking", "downloading",
// "uptodate", "error".
std::string_view stateText(UpdatePhase phase);
std::ostream& operator<<(std::ostream& out, UpdatePhase phase);

struct updateSnapshot {
  UpdatePhase State = UpdatePhase::idle;
  std::string Error;
  int64_t CurrentVersion = 0;
  bool ContentReady = false;
  int64_t ContentVersion = 0;
  std::string ContentName;
  std::vector<std::string> Notes;
  bool LauncherReady = false;
  int64_t LauncherVersion = 0;
  double Progress = 0;
  int64_t Checked = 0;
};

// The JSON form: one compact object, keys in field order, followed by a line feed.
std::string toJson(const updateSnapshot& s);

class updateState {
 public:
  explicit updateState(int64_t currentVersion);

  // A copy that shares nothing with the holder.
  updateSnapshot snapshot() const;
  // Applies `change` under mu. `change` must not wait, do I/O, or call back into the holder.
  void set(const std::function<void(updateSnapshot&)>& change);
  // CurrentVersion = version, ContentReady = false.
  void promoted(int64_t version);

  // Told of each change that gives the record another State, Error, CurrentVersion,
  // ContentReady or LauncherReady (a change of Progress alone is not told), with the record as
  // that change left it: after the change, outside mu, in the order of the changes, on the
  // thread that made it or on one that changed the record just after. It may do I/O but must
  // not call set() or promoted(). Installed before other threads use the holder and never
  // changed afterwards, so it is read without the lock.
  std::function<void(const updateSnapshot&)> observer;

  // Starts one update check; empty when updating is off. Installed before the server starts
  // and never changed afterwards, so it is read without the lock.
  std::function<void()> trigger;

  // Runs `trigger` on a thread of its own and returns at once, unless a check is under way (the
  // record says "checking" or "downloading"), a run started here has not returned yet, or the
  // last run started here began less than `checkSpacing` ago: then it does nothing, so requests
  // that arrive while a check runs cost no thread, and a page or program that asks in a loop
  // makes at most one check per spacing. Any thread. The holder must outlive the runs it starts
  // (start-up keeps it to the end of the process).
  void startCheck();

  // Least time between the starts of two runs of startCheck: 10 s. Set before the server
  // starts and never changed afterwards (tests shorten it or lengthen it).
  std::chrono::steady_clock::duration checkSpacing = std::chrono::seconds(10);

 private:
  // Tells the observer of the records in told_, oldest first.
  void tellObserver();

  std::atomic<bool> triggerRunning_{false};
  mutable std::mutex mu;
  updateSnapshot rec_;
  std::optional<std::chrono::steady_clock::time_point> lastStart_;  // guarded by mu
  std::vector<updateSnapshot> told_;  // guarded by mu: records the observer has yet to see
  std::mutex observerMu_;             // one observer call at a time, in order; never under mu
};

}  // namespace tw
