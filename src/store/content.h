// The content store: for every game file, where its bytes come from (a downloaded blob in
// the data folder, named by its SHA-256, or the baseline game folder), the content set being
// served (`cur`) and one downloaded set waiting for promotion (`pending`).
//
// One instance per process, made by newContent on the main thread before any other thread
// starts, never destroyed before the process ends. Content sets are immutable and shared by
// reference; a request that loads `cur` keeps its set alive until it drops the reference.
#pragma once

#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/dir_view.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "manifest/manifest.h"
#include "store/content_area.h"
#include "store/shared_ref.h"

namespace tw {

// A content set: one manifest with its files indexed by path. Never changed once built.
struct active {
  std::shared_ptr<const Manifest> m;
  std::unordered_map<std::string, FileEntry> byPath;
};

std::shared_ptr<const active> newActive(std::shared_ptr<const Manifest> m);

// The liveness clock: whole seconds on a monotonic clock that stands still while the computer
// sleeps (CLOCK_MONOTONIC on Linux, CLOCK_UPTIME_RAW behind macOS's steady clock), so that a
// sleep does not count as the page's silence. Its zero is arbitrary: compare its values only
// with each other.
int64_t livenessSeconds();

class content {
 public:
  // Sets the fields only (a null baseM counts as an empty manifest); newContent does the rest.
  content(std::string dataDir, DirView baseFS, std::shared_ptr<const Manifest> baseM, std::string pub);

  // The manifest of the last download when content/manifest.json verifies under `pub`, parses,
  // and every file it names is available (`have`); else null. Reports and deletes nothing.
  // A large manifest is checked on a few helper threads that end before it returns. With `why`,
  // a pair that lies on disk and is refused says there why (nothing is said when there is none).
  std::shared_ptr<const Manifest> loadCached(std::string* why = nullptr) const;
  // Whether the file can be served without a download: a regular blob of exactly `size`
  // bytes (links followed), or the baseline lists the same path with the same hash.
  bool have(const std::string& path, const std::string& hash, int64_t size) const;
  // What a check asks before it counts a file as present in a new set: `have`, except that a
  // link at the blob's name does not count (serving does not follow it) and a file taken from
  // the baseline must also be there, a regular file of exactly `size` bytes
  // (one open and one status query; its bytes are not read). A deleted or truncated baseline
  // file is then fetched like any missing file, and served from its blob. Any thread.
  bool present(const std::string& path, const std::string& hash, int64_t size) const;
  // dataDir/content/files/HASH.
  std::string blobPath(std::string_view hash) const;
  // The incoming set's manifest when its pair verifies under `pub`, parses and is newer than
  // `than`; else null. Its files need not be present.
  std::shared_ptr<const Manifest> loadIncoming(int64_t than) const;
  // Removes from content/files every entry that neither the set nor the incoming set newer
  // than it names (files, links and empty folders; a non-empty folder stays), all of
  // content/tmp but the incoming set's part files (HASH.part), an incoming pair that is not newer or does not verify, and the temporary files
  // of interrupted writes of the manifest pairs. Start-up only, by the owner of the area
  // (ownsArea): nothing else may use the content area meanwhile. Errors are ignored.
  void gc(const active& set) const;
  // The blob of the path's entry when it is a regular file of the entry's size, else the
  // identical baseline file: readable, seekable, owned by the caller, with the entry's size.
  // Empty when the set does not list the path or neither file can be opened; then errno is
  // that of the last open that failed (0 when the path is not listed), so that a caller can
  // tell a lack of descriptors or memory (EMFILE, ENFILE, ENOMEM) from a missing file. Any
  // thread.
  std::optional<OpenFile> open(const active& set, const std::string& path) const;

  // The atomic references `cur` and `pending`. Loads, stores and exchanges are sequentially
  // consistent and safe from any thread (see shared_ref.h for why they are not std::atomic).
  std::shared_ptr<const active> loadCur() const;
  void storeCur(std::shared_ptr<const active> set);
  std::shared_ptr<const active> loadPending() const;
  void storePending(std::shared_ptr<const active> set);

  // Promotion, for the index page: takes the pending set and makes it the served one in one
  // step, then runs `promoted` with it, all under promoteMu_, so that two promotions never
  // interleave and neither `cur` nor what `promoted` records ever goes back to an older set.
  // Returns the promoted set, or null when none was pending. `promoted` must not wait or do
  // input or output (it updates the status record). Any thread.
  std::shared_ptr<const active> promote(const std::function<void(const active&)>& promoted);
  // Staging, for the updater: makes `set` the pending one (replacing any) and runs `staged` with
  // it, under the same lock as promote, so that a promotion comes wholly before or wholly after
  // both. `staged` must not wait or do input or output. Any thread.
  void stage(std::shared_ptr<const active> set, const std::function<void(const active&)>& staged);
  // The updater's word, before it asks `have` what a newer manifest needs: the blobs that `m`
  // names stay through every later removal of this run (sweepUnnamed), so that a file counted
  // as present is not removed before the set is staged. Waits for a removal under way. Any
  // thread.
  void beginIncoming(std::shared_ptr<const Manifest> m);
  // After a promotion (promote calls it): removes from content/files every blob that no set
  // still in memory names (the served and the pending set, a set a request still holds, the
  // updater's incoming manifest) nor the incoming pair on disk, so that blobs of replaced
  // versions do not pile up until the next start. Only by the owner of the area and while no
  // other copy serves it; content/tmp and the manifest pairs are left alone. Errors are
  // ignored. Any thread; one removal at a time.
  void sweepUnnamed() const;

  // The version the launcher already has: the pending set's when there is one, else the served
  // set's; read under the promotion lock, so that a promotion cannot fall between the two.
  int64_t installedVersion() const;

  // Set once by newContent, read-only afterwards.
  const std::string dataDir;
  const DirView baseFS;
  const std::shared_ptr<const Manifest> baseM;
  const std::unordered_map<std::string, std::string> baseHash;
  const std::string pub;

  // Whether this process owns the content area (content_area.h): it holds the lock on
  // content/lock, kept for the life of the store. Only the owner cleans the area at start-up
  // and may change it (start-up makes an updater only then); another copy of the launcher on
  // the same data folder serves what is there, leaves the area alone, and holds the shared
  // lock on content/serving for the life of the store, so that no owner removes its blobs.
  bool ownsArea() const { return areaLock_.valid(); }
  // Why this process does not own the area when no other process holds it (a data folder that
  // cannot be written, content/lock that is not a file): "PATH: reason". Empty when the area is
  // owned or held by another process.
  const std::optional<Error>& areaError() const { return areaError_; }

  // The page's last sign of life, in seconds of livenessSeconds().
  std::atomic<int64_t> lastAlive{0};
  // How many times the index page was served (the launcher's routes count them): the window
  // step learns from it that a browser showed the game.
  std::atomic<int64_t> pageRequests{0};
  // When a page last said it was going away (closed, reloaded or left), in the same seconds;
  // 0: never.
  std::atomic<int64_t> lastGone{0};

 private:
  // have() with an open `content/files` folder (or -1 for the path form): one status query.
  bool haveAt(int filesDir, const std::string& path, const std::string& hash, int64_t size) const;
  // A regular blob of exactly `size` bytes (links followed), in `filesDir` or by its path (-1).
  bool blobAt(int filesDir, const std::string& hash, int64_t size) const;
  // The baseline lists the path with this hash.
  bool inBaseline(const std::string& path, const std::string& hash) const;
  // gc in two steps: the names in `content/files` (none when it cannot be listed), then the
  // removal of those the set does not name and of `content/tmp`.
  std::vector<std::string> listBlobs() const;
  // `content/NAME` opened relative to the content folder without following a link.
  UniqueFd openContentSubdir(const char* name) const;
  void sweep(const active& set, const std::vector<std::string>& names) const;
  // The manifest of the pair content/NAME and content/NAME.sig when it verifies and parses;
  // else null, and in `why` (when given) the reason, unless content/NAME does not exist.
  std::shared_ptr<const Manifest> readPair(const std::string& name, std::string* why = nullptr) const;
  // Removes the temporary files of interrupted writes of the two manifest pairs.
  void sweepPairLeftovers() const;

  const std::string contentDir_;  // dataDir/content
  UniqueFd areaLock_;             // content/lock, locked; none when another process holds it
  std::optional<Error> areaError_;  // why the lock could not be taken, unless another process holds it
  UniqueFd servingLock_;            // content/serving, shared, when serving without owning the area
  const std::string filesDir_;    // dataDir/content/files

  SharedRef<active> cur_;
  SharedRef<active> pending_;
  mutable std::mutex promoteMu_;  // one promotion or staging at a time; held for no input or output

  // Every set stored into cur or pending, while anything holds it; guarded by liveMu_, which is
  // taken after promoteMu_ when both are held and is held for no input or output.
  void remember(const std::shared_ptr<const active>& set);
  mutable std::mutex liveMu_;
  mutable std::vector<std::weak_ptr<const active>> live_;
  mutable std::mutex sweepMu_;                 // one sweepUnnamed at a time; guards incoming_
  std::shared_ptr<const Manifest> incoming_;  // the updater's newest manifest of this run

  friend std::unique_ptr<content> newContent(std::string, DirView, std::shared_ptr<const Manifest>, std::string,
                                             AreaClaim, const std::function<void(const std::string&)>&);
};

// Builds the store with the content area's claim (the store keeps its lock): chooses the
// baseline set, or the cached downloaded set when it verifies under `pub`, is newer and is
// complete on disk; then, when it owns the area, gc (its blobs only while no other copy serves
// the area), and lastAlive = now. Without owning the area it first takes the shared serving
// lock. Cannot fail. Runs on the main thread before the server and the updater start; the
// helper threads it uses (the listing of the blob folder, the checks of a large manifest) have
// ended when it returns. A cached set on disk that is not served is told to `log` (when given),
// with the reason, before anything of it is removed.
std::unique_ptr<content> newContent(std::string dataDir, DirView baseFS, std::shared_ptr<const Manifest> baseM,
                                    std::string pub, AreaClaim claim,
                                    const std::function<void(const std::string&)>& log = {});
// The same, claiming the area itself (claimArea, content/ and content/lock made when missing).
std::unique_ptr<content> newContent(std::string dataDir, DirView baseFS, std::shared_ptr<const Manifest> baseM,
                                    std::string pub);

}  // namespace tw
