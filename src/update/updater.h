// The updater: the periodic and on-demand check against the update servers, the verified
// download of new game files and their staging as the content store's pending set.
//
// One per process, made by start-up when updating is on and alive until the process ends.
// `Check` runs on the updater loop's thread or on a thread of a /__check request; checks never
// overlap and never queue (the check lock is only ever tried). During a content update, up to
// twenty transfer threads run at once: four fetching, the others flushing files already fetched.
// Every status change is one of StatusEvents', made while the check lock is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/disk_calls.h"
#include "base/error.h"
#include "base/worker_pool.h"
#include "manifest/manifest.h"
#include "store/content.h"
#include "update/cancel_signal.h"
#include "update/http_client.h"
#include "update/status_events.h"
#include "update/update_state.h"

namespace tw {

struct ContentLayout;

// The shipped timings and limits; tests pass shorter ones.
struct UpdaterOptions {
  std::chrono::milliseconds firstCheck = std::chrono::seconds(4);
  std::chrono::milliseconds interval = std::chrono::hours(4);
  // Manifest and signature: each request, body included.
  std::chrono::milliseconds smallRequest = std::chrono::seconds(20);
  // Game files and launcher builds fail when fewer than stallBytes arrive in stallWindow, and
  // when the whole transfer outlasts transferLimit for their size: 10 minutes plus the size at
  // 16 KiB/s (128 kbit/s, an eighth of 1 Mbit/s): 300 MiB may take 5.5 hours, where a 1 Mbit/s
  // line needs 42 minutes, and under 3 hours with only a quarter of it; a server trickling bytes
  // just above the stall rule holds a check for hours at most, not weeks.
  std::chrono::milliseconds stallWindow = std::chrono::seconds(60);
  int64_t stallBytes = 4096;
  TransferTimeLimit transferLimit{std::chrono::minutes(10), 16 * 1024};
  // The whole content step by the same rule, for the total size of the files it fetches: a
  // server that trickles many small files, each within its own limit, cannot hold a check (and
  // with it every later check) for days. Past it the step ends in error with the limit's text.
  TransferTimeLimit contentLimit{std::chrono::minutes(10), 16 * 1024};
  // The size of the copy buffer is libcurl's; this is the most transfers at a time.
  int transfers = 4;
  // The most files flushed to the disk at a time besides them: a file whose bytes are in and
  // checked is flushed and renamed on a thread of its own while the transfers go on. Many at
  // a time, because the system writes the flushes that wait together in one journal commit.
  int flushes = 16;
  // Test builds only: a certificate authority trusted instead of the system's store.
  std::string caFile;
  // The proxies; from the environment when the updater is made if absent.
  std::optional<ProxySettings> proxy;
  // Test builds only: runs with a part file's path just before it is renamed into place.
  std::function<void(const std::string& part)> beforeRename;
  // Starts each transfer thread; std::thread's own when empty. Tests make it fail.
  StartThread startThread;
  // How downloaded files and the stored pair reach the disk; tests record the calls' order.
  DiskCalls disk = DiskCalls::system();
};

// What a successful fetch gives: the base that answered, the bytes as received and verified,
// and the parsed manifest.
struct FetchedManifest {
  std::string base;
  std::string manifest;
  std::string signature;
  std::shared_ptr<const Manifest> parsed;
};

class updater {
 public:
  updater(content& c, updateState& st, std::vector<std::string> bases, std::string exe, UpdaterOptions o);

  // The periodic loop: a check `firstCheck` after start, then `interval` after each check
  // ends. Returns only when ctx is cancelled (at once, whatever it waits for).
  void Run(const CancelSignal& ctx);
  // One update check; returns at once, without error and without touching the status record,
  // when another check runs.
  Result<void> Check(const CancelSignal& ctx);

  // The first base's answer that verifies and parses; else the last base's error, or "no
  // update server" when there is none.
  Result<FetchedManifest> fetchManifest(const CancelSignal& ctx);
  // One bounded request for a small document: status 200 only, at most `max` body bytes.
  Result<std::string> get(const CancelSignal& ctx, const std::string& url, size_t max);

  // The content step: records the new set as incoming, fetches the files that are not
  // available yet (four at a time), stores the manifest pair and makes the new set pending.
  // Runs on the check's thread.
  Result<void> applyContent(const CancelSignal& ctx, const std::string& base, const std::string& manifestBytes,
                            std::shared_ptr<const Manifest> m, const std::string& sigBytes);
  // One verified transfer: the body streamed through SHA-256 into `partPath` (at most size + 1
  // bytes read), renamed to `finalPath` only when size and digest match. Gives the byte count.
  // Any thread; also used for launcher builds.
  Result<int64_t> download(const CancelSignal& ctx, const std::string& url, const std::string& hash, int64_t size,
                           const std::string& partPath, const std::string& finalPath);

  HttpClient& client() { return hc; }

 private:
  // fetchManifest's work for one base: the manifest, then its signature, verified and parsed.
  Result<FetchedManifest> fetchFrom(const CancelSignal& ctx, const std::string& base);
  // Whether the manifest publishes a launcher newer than this one, and there is a program to
  // replace where it lies.
  bool launcherStepDue(const Manifest& m) const;
  // The launcher step (fetch, check, swap), then its status event when a build was swapped in.
  Result<void> replaceLauncher(const CancelSignal& ctx, const std::string& base, const LauncherInfo& launcher);
  // The transfers of the needed files, each followed by file finished.
  Result<void> transfer(const CancelSignal& ctx, const std::string& base, const std::vector<const FileEntry*>& needed,
                        const ContentLayout& paths);
  // The new set pending and content staged, in one step with respect to promotion.
  void stage(std::shared_ptr<const Manifest> m);

  std::mutex mu;  // held by the running check; only ever tried
  content& c;
  StatusEvents events;
  const std::vector<std::string> bases_;
  HttpClient hc;
  const std::string exe;  // empty: the launcher step never runs (a package-managed install)
  const UpdaterOptions opts_;
  // The newest launcher version installed in this run, at first the running program's own;
  // only a newer one is fetched and swapped in (guarded by the check lock).
  int64_t newestLauncher;
  // Set when the launcher step failed because of where the program lies (translocated, or a
  // folder the user cannot write): the player has been told once, and the step is not tried
  // again in this run (guarded by the check lock).
  bool launcherBarred = false;
};

std::unique_ptr<updater> newUpdater(content& c, updateState& st, std::vector<std::string> bases, std::string exe,
                                    UpdaterOptions o = {});

// Splits a comma-separated text into update bases: each piece trimmed of white space, then of
// every trailing "/"; empty pieces dropped.
std::vector<std::string> splitBases(std::string_view text);

// The User-Agent of every request: "TamblewickVerdane/" and the launcher's own version.
std::string userAgent();

// The URL of a game file: the base, "/play/" and the path with the bytes that may not stand
// in a URL path percent-encoded.
std::string gameFileUrl(const std::string& base, const std::string& path);

}  // namespace tw
