#include "update/updater.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <semaphore>

#include "base/file_util.h"
#include "base/hex.h"
#include "base/utf8.h"
#include "base/build_info.h"
#include "delta/chunk_index.h"
#include "update/content_step.h"
#include "update/file_transfer.h"
#include "update/launcher_update.h"
#include "update/part_file.h"

namespace tw {

namespace {

// The first failure in time among a content update's transfers. Any thread.
class FirstError {
 public:
  void add(Error e) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_) first_ = std::move(e);
  }
  Result<void> result() {
    std::lock_guard<std::mutex> lock(mu_);
    if (first_) return *first_;
    return {};
  }

 private:
  std::mutex mu_;  // guards first_
  std::optional<Error> first_;
};

// One of the transfers' shares of the network, held from the first request of a file until its
// bytes are in (or it fails). Any thread.
class TransferSlot {
 public:
  explicit TransferSlot(std::counting_semaphore<>& slots) : slots_(slots) { slots_.acquire(); }
  ~TransferSlot() { release(); }
  TransferSlot(const TransferSlot&) = delete;
  TransferSlot& operator=(const TransferSlot&) = delete;
  void release() {
    if (held_) slots_.release();
    held_ = false;
  }

 private:
  std::counting_semaphore<>& slots_;
  bool held_ = true;
};

}  // namespace

std::string userAgent() { return "TamblewickVerdane/" + std::to_string(build::selfVersion); }

std::string gameFileUrl(const std::string& base, const std::string& path) {
  return base + "/play/" + escapeUrlPath(path);
}

std::vector<std::string> splitBases(std::string_view text) {
  std::vector<std::string> out;
  for (std::string_view piece : splitText(text, ',')) {
    piece = utf8::trimSpace(piece);
    while (!piece.empty() && piece.back() == '/') piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

updater::updater(content& c, updateState& st, std::vector<std::string> bases, std::string exe, UpdaterOptions o)
    : c(c),
      events(st),
      bases_(std::move(bases)),
      hc(HttpClient::Options{userAgent(), o.caFile, o.proxy}),
      exe(std::move(exe)),
      opts_(std::move(o)),
      newestLauncher(build::selfVersion) {}

std::unique_ptr<updater> newUpdater(content& c, updateState& st, std::vector<std::string> bases, std::string exe,
                                    UpdaterOptions o) {
  return std::make_unique<updater>(c, st, std::move(bases), std::move(exe), std::move(o));
}

void updater::Run(const CancelSignal& ctx) {
  if (ctx.waitFor(opts_.firstCheck)) return;
  for (;;) {
    (void)Check(ctx);
    if (ctx.waitFor(opts_.interval)) return;
  }
}

Result<void> updater::Check(const CancelSignal& ctx) {
  std::unique_lock<std::mutex> lock(mu, std::try_to_lock);
  if (!lock.owns_lock()) return {};

  events.checkBegins();
  auto fetched = fetchManifest(ctx);
  if (!fetched) {
    events.noManifest(fetched.error());
    return fetched.error();
  }
  // The content error first, then the launcher error; the launcher step runs either way.
  std::vector<Result<void>> steps;
  if (fetched->parsed->Version > c.installedVersion()) {
    steps.push_back(applyContent(ctx, fetched->base, fetched->manifest, fetched->parsed, fetched->signature));
  }
  if (launcherStepDue(*fetched->parsed)) steps.push_back(replaceLauncher(ctx, fetched->base, *fetched->parsed->Launcher));
  Result<void> joined = joinErrors(steps);
  events.checkEnds(joined);
  return joined;
}

bool updater::launcherStepDue(const Manifest& m) const {
  return m.Launcher && m.Launcher->Version > newestLauncher && !exe.empty() && !launcherBarred;
}

Result<void> updater::replaceLauncher(const CancelSignal& ctx, const std::string& base, const LauncherInfo& launcher) {
  BuildTransfer transfer = [&](const std::string& url, const std::string& hash, int64_t size, const std::string& part,
                               const std::string& final) { return download(ctx, url, hash, size, part, final); };
  // A program in an app bundle gets its build fetched and checked in the data folder.
  LauncherStepOptions o = launcherStepOptions();
  o.scratchDir = ContentLayout(c.dataDir).tmp;
  auto swapped = applyLauncher(transfer, base, launcher, exe, o);
  if (!swapped) {
    // Where the program lies does not change within a run: said once is enough.
    if (!checkReplaceable(exe)) launcherBarred = true;
    return swapped.error();
  }
  if (*swapped) {
    newestLauncher = launcher.Version;
    events.launcherReplaced(launcher.Version);
  }
  return {};
}

Result<FetchedManifest> updater::fetchManifest(const CancelSignal& ctx) {
  if (bases_.empty()) return Error{"no update server"};
  Error last;
  for (const auto& base : bases_) {
    auto fetched = fetchFrom(ctx, base);
    if (fetched) return fetched;
    last = fetched.error();
  }
  return last;
}

Result<FetchedManifest> updater::fetchFrom(const CancelSignal& ctx, const std::string& base) {
  auto manifest = get(ctx, base + "/updates/manifest.json", maxManifestBytes);
  if (!manifest) return manifest.error();
  auto sig = get(ctx, base + "/updates/manifest.json.sig", maxSignatureBytes);
  if (!sig) return sig.error();
  if (auto v = verifyManifest(*manifest, *sig, c.pub); !v) return wrap(base, v.error());
  auto parsed = parseManifest(*manifest);
  if (!parsed) return parsed.error();
  return FetchedManifest{base, std::move(*manifest), std::move(*sig), std::move(*parsed)};
}

Result<std::string> updater::get(const CancelSignal& ctx, const std::string& url, size_t max) {
  std::string body;
  const size_t limit = max + 1;
  HttpLimits limits;
  limits.whole = opts_.smallRequest;
  auto r = hc.get(ctx, url, limits, [&](const char* data, size_t n) {
    body.append(data, std::min(n, limit - body.size()));
    return body.size() < limit;
  });
  if (!r) return r.error();
  if (r->status != 200) return Error{url + ": " + r->statusText};
  if (r->bodyError && !r->timedOut.empty()) return Error{url + ": bad body (" + r->timedOut + ")"};
  if (r->bodyError || body.size() > max) return Error{url + ": bad body"};
  return body;
}

namespace {

// The folder at `path`, made when missing; a link found there is removed first, so that
// downloads never land in a folder it points to.
Result<void> realFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(path.c_str());
  return makeDirs(path);
}

}  // namespace

Result<void> updater::applyContent(const CancelSignal& ctx, const std::string& base, const std::string& manifestBytes,
                                   std::shared_ptr<const Manifest> m, const std::string& sigBytes) {
  const ContentLayout paths(c.dataDir);
  c.beginIncoming(m);  // what `have` counts as present stays until the set is staged
  const auto needed = neededFiles(*m, [this](const FileEntry& f) { return c.present(f.P, f.H, f.S); });
  events.downloadBegins();
  // Only the owner of the content area changes it; an area that could not be taken says why.
  if (!c.ownsArea()) return c.areaError().value_or(Error{paths.lock + ": held by another process"});
  if (auto r = realFolder(paths.tmp); !r) return r;
  if (auto r = makeDirs(paths.files); !r) return r;
  if (auto r = recordIncoming(paths, manifestBytes, sigBytes); !r) return r;
  dropStrayParts(paths, *m);
  int64_t total = 0;
  for (const FileEntry* f : needed) total += f->S;
  const auto limit = opts_.contentLimit.forSize(total);
  {
    BoundedSignal bounded(ctx, limit);
    auto r = transfer(bounded.signal, base, needed, paths);
    if (!r && bounded.expired()) return Error{"content update timed out after " + std::to_string(limit.count()) + " ms"};
    if (!r) return r;
  }
  // The blobs' names reach the disk before the pair that names them is written.
  if (int err = flushFolder(paths.files, Flush::ordered, opts_.disk); err != 0)
    return Error{"fsync " + pathError(paths.files, err).text};
  if (auto r = storePair(paths, manifestBytes, sigBytes, opts_.disk); !r) return r;
  stage(std::move(m));
  return {};
}

Result<void> updater::transfer(const CancelSignal& ctx, const std::string& base,
                               const std::vector<const FileEntry*>& needed, const ContentLayout& paths) {
  ByteProgress progress(needed);
  const TransferLimits limits{.smallRequest = opts_.smallRequest,
                              .stallWindow = opts_.stallWindow,
                              .stallBytes = opts_.stallBytes,
                              .body = opts_.transferLimit,
                              .disk = &opts_.disk,
                              .beforeRename = opts_.beforeRename,
                              .fetched = {}};
  // A failed transfer does not stop the others; the check's error is the first failure in time.
  FirstError failure;
  // A file whose bytes are in gives its share of the network to the next file while it waits
  // for the disk: `transfers` files are fetched at a time, and up to `flushes` more flushed.
  const int transfers = std::max(opts_.transfers, 1);
  std::counting_semaphore<> slots(transfers);
  auto fetchOne = [&](size_t i) {
    const FileEntry& f = *needed[i];
    TransferSource src{gameFileUrl(base, f.P), {}, {}};
    if (f.D) {
      src.indexUrl = base + "/" + chunkIndexPath(f.H);
      src.older = olderVersion(c, f);
    }
    TransferSlot slot(slots);
    TransferLimits own = limits;
    own.fetched = [&slot] { slot.release(); };
    auto n = transferGameFile(hc, ctx, own, f, std::move(src), paths.part(f.H), paths.blob(f.H));
    if (!n) return failure.add(wrap(f.P, n.error()));
    events.fileFinished(progress.add(n->size));
  };
  WorkerSetup setup{.callerWorks = false,
                    .start = opts_.startThread,
                    .startFailed = [&](const std::string& reason) {
                      failure.add(Error{"cannot start a transfer: " + reason});
                    }};
  forEachIndex(needed.size(), static_cast<size_t>(transfers + std::max(opts_.flushes, 0)), fetchOne, setup);
  return failure.result();
}

void updater::stage(std::shared_ptr<const Manifest> m) {
  c.stage(newActive(std::move(m)), [this](const active& set) { events.contentStaged(*set.m); });
}

Result<int64_t> updater::download(const CancelSignal& ctx, const std::string& url, const std::string& hash,
                                  int64_t size, const std::string& partPath, const std::string& finalPath) {
  PartFileHooks hooks;
  if (opts_.beforeRename) hooks.beforeRename = [this, partPath] { opts_.beforeRename(partPath); };
  PartFile part(partPath, size, opts_.disk, std::move(hooks));
  HttpLimits limits;
  limits.stallWindow = opts_.stallWindow;
  limits.stallBytes = opts_.stallBytes;
  limits.whole = opts_.transferLimit.forSize(size);
  auto r = hc.get(ctx, url, limits, [&part](const char* data, size_t n) { return part.append(data, n); });
  if (!r) return r.error();
  if (r->status != 200) return Error{r->statusText};
  return part.finish(r->bodyError, hash, finalPath);
}

}  // namespace tw
