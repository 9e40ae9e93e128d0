#include "store/content.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/file_util.h"
#include "base/unique_fd.h"
#include "base/worker_pool.h"
#include "store/content_layout.h"

namespace tw {

namespace {

// Manifests with at least this many files are checked on up to maxCheckThreads threads.
constexpr size_t minParallelChecks = 2048;
constexpr size_t maxCheckThreads = 4;

std::unordered_map<std::string, std::string> hashesByPath(const Manifest& m) {
  std::unordered_map<std::string, std::string> out;
  out.reserve(m.Files.size());
  for (const auto& e : m.Files) out.insert_or_assign(e.P, e.H);
  return out;
}

// Opens a folder for listing and for the *at calls; none when it cannot be opened.
UniqueFd openDir(int at, const char* name) {
  return UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The same for a folder named by its path (links in it followed).
UniqueFd openDir(const std::string& path) {
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The names in an open folder, without "." and "..".
std::vector<std::string> listAndClose(UniqueFd fd) {
  std::vector<std::string> names;
  DIR* d = ::fdopendir(fd.get());
  if (d == nullptr) return names;
  fd.release();  // the listing owns it now; closedir closes it
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n(ent->d_name);
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(d);
  return names;
}

// Removes one entry without following links: a file or link, or an empty folder.
bool removeOne(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0) return true;
  // Linux answers EISDIR for a folder, macOS EPERM.
  if (errno != EISDIR && errno != EPERM) return false;
  return ::unlinkat(dir, name, AT_REMOVEDIR) == 0;
}

// Removes an entry and, for a folder, everything below it; links are removed, never followed.
// Errors are ignored. The depth bound keeps a pathological tree from exhausting descriptors.
void removeTree(int dir, const char* name, int depth) {
  if (removeOne(dir, name) || errno == ENOENT || depth > 64) return;
  UniqueFd fd = openDir(dir, name);
  if (!fd) return;
  UniqueFd keep(::dup(fd.get()));  // listAndClose takes fd; the copy serves the removals below
  std::vector<std::string> names = listAndClose(std::move(fd));
  if (keep) {
    for (const auto& n : names) removeTree(keep.get(), n.c_str(), depth + 1);
  }
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

// Removes content/tmp but for the part files of the incoming set's files, which a later check
// takes up where the last run left them.
void sweepTmp(int contentDir, const Manifest* incoming) {
  UniqueFd tmp = incoming != nullptr ? openDir(contentDir, contentNames::tmp) : UniqueFd();
  UniqueFd keep(tmp ? ::dup(tmp.get()) : -1);
  if (!keep) {
    removeTree(contentDir, contentNames::tmp, 0);
    return;
  }
  std::unordered_set<std::string> parts;
  for (const auto& e : incoming->Files) parts.insert(e.H + contentNames::partSuffix);
  for (const auto& name : listAndClose(std::move(tmp))) {
    if (!parts.contains(name)) removeTree(keep.get(), name.c_str(), 1);
  }
}

}  // namespace

int64_t livenessSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::shared_ptr<const active> newActive(std::shared_ptr<const Manifest> m) {
  auto a = std::make_shared<active>();
  if (m) {
    a->byPath.reserve(m->Files.size());
    for (const auto& e : m->Files) a->byPath.insert_or_assign(e.P, e);
  }
  a->m = std::move(m);
  return a;
}

content::content(std::string dataDir, DirView baseFS, std::shared_ptr<const Manifest> baseM, std::string pub)
    : dataDir(std::move(dataDir)),
      baseFS(std::move(baseFS)),
      baseM(baseM ? std::move(baseM) : std::make_shared<const Manifest>()),
      baseHash(hashesByPath(*this->baseM)),
      pub(std::move(pub)),
      contentDir_(ContentLayout(this->dataDir).dir),
      filesDir_(ContentLayout(this->dataDir).files) {}

std::string content::blobPath(std::string_view hash) const {
  std::string p;
  p.reserve(filesDir_.size() + 1 + hash.size());
  p += filesDir_;
  p += '/';
  p += hash;
  return p;
}

bool content::blobAt(int filesDir, const std::string& hash, int64_t size) const {
  struct stat st {};
  int r = filesDir >= 0 ? ::fstatat(filesDir, hash.c_str(), &st, 0) : ::stat(blobPath(hash).c_str(), &st);
  return r == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

bool content::inBaseline(const std::string& path, const std::string& hash) const {
  auto it = baseHash.find(path);
  return it != baseHash.end() && it->second == hash;
}

bool content::haveAt(int filesDir, const std::string& path, const std::string& hash, int64_t size) const {
  return blobAt(filesDir, hash, size) || inBaseline(path, hash);
}

bool content::have(const std::string& path, const std::string& hash, int64_t size) const {
  return haveAt(-1, path, hash, size);
}

bool content::present(const std::string& path, const std::string& hash, int64_t size) const {
  // A link at the blob's name is not served (open does not follow it), so it does not count.
  struct stat st {};
  if (::lstat(blobPath(hash).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size) return true;
  if (!inBaseline(path, hash)) return false;
  auto file = baseFS.open(path);
  return file && ::fstat(file->get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == size;
}

std::shared_ptr<const Manifest> content::readPair(const std::string& name, std::string* why) const {
  const std::string path = contentDir_ + "/" + name, sigPath = path + contentNames::signatureSuffix;
  auto refuse = [why](std::string reason) -> std::shared_ptr<const Manifest> {
    if (why != nullptr) *why = std::move(reason);
    return nullptr;
  };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return nullptr;  // nothing to refuse
  // A manifest longer than the format allows is refused by parseManifest whatever its
  // signature says, so there is no need to read more of it.
  auto data = readFilePrefix(path, maxManifestBytes + 1);
  if (!data) return refuse(data.error().text);
  if (data->size() > maxManifestBytes) return refuse(path + ": longer than a manifest may be");
  auto sig = readFilePrefix(sigPath, maxSignatureBytes + 1);
  if (!sig) return refuse(sig.error().text);
  if (sig->size() > maxSignatureBytes) return refuse(sigPath + ": longer than a signature may be");
  if (auto v = verifyManifest(*data, *sig, pub); !v) return refuse(path + ": " + v.error().text);
  auto m = parseManifest(*data);
  if (!m) return refuse(path + ": " + m.error().text);
  return std::move(m).value();
}

std::shared_ptr<const Manifest> content::loadIncoming(int64_t than) const {
  auto m = readPair(contentNames::incoming);
  return m && m->Version > than ? m : nullptr;
}

std::shared_ptr<const Manifest> content::loadCached(std::string* why) const {
  auto m = readPair(contentNames::manifest, why);
  if (!m) return nullptr;
  // One status query per file, relative to the open blob folder. The answer is the same
  // whatever the order, so a large manifest is checked on a few threads (status queries wait on
  // the file system, not on the processor); the first missing file stops them. Threads that
  // cannot be started leave the rest to the ones that run, this one included.
  const UniqueFd dir = openDir(filesDir_);
  const std::vector<FileEntry>& files = m->Files;
  std::atomic<bool> missing{false};
  size_t workers = 1;
  if (files.size() >= minParallelChecks) {
    workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, maxCheckThreads);
  }
  forEachIndex(files.size(), workers, [&](size_t i) {
    if (missing.load(std::memory_order_relaxed)) return;
    if (!haveAt(dir.get(), files[i].P, files[i].H, files[i].S)) missing = true;
  });
  if (!missing) return m;
  if (why != nullptr) {
    // The first file missing, looked for again: a refusal is rare, and worth its words.
    for (const FileEntry& f : files) {
      if (haveAt(dir.get(), f.P, f.H, f.S)) continue;
      *why = contentDir_ + "/" + contentNames::manifest + ": " + f.P + " (" + std::to_string(f.S) +
             " bytes, sha256 " + f.H + ") is neither a blob of that size nor the baseline's file";
      break;
    }
  }
  return nullptr;
}

// Opens content/files or content/tmp relative to the content folder, refusing a link at either:
// removals below them never leave the data folder. Invalid when either cannot be opened.
UniqueFd content::openContentSubdir(const char* name) const {
  UniqueFd parent = openDir(contentDir_);
  if (!parent) return {};
  return openDir(parent.get(), name);
}

std::vector<std::string> content::listBlobs() const {
  UniqueFd dir = openContentSubdir(contentNames::files);
  if (!dir) return {};
  return listAndClose(std::move(dir));
}

void content::sweep(const active& set, const std::vector<std::string>& names) const {
  // The set being fetched when the last run ended, if it is still newer, keeps its blobs: the
  // next check fetches only the rest. Otherwise its pair goes.
  const int64_t version = set.m ? set.m->Version : 0;
  auto incoming = loadIncoming(version);
  if (!incoming) {
    const ContentLayout layout(dataDir);
    ::unlink(layout.incomingManifest.c_str());
    ::unlink(layout.incomingSignature.c_str());
  }
  std::unordered_set<std::string_view> keep;
  for (const Manifest* m : {set.m.get(), incoming.get()}) {
    if (m == nullptr) continue;
    for (const auto& e : m->Files) keep.insert(e.H);
  }
  UniqueFd dir;
  for (const auto& name : names) {
    if (keep.contains(name)) continue;
    if (!dir) dir = openContentSubdir(contentNames::files);
    if (!dir) break;
    removeOne(dir.get(), name.c_str());
  }
  if (UniqueFd parent = openDir(contentDir_)) sweepTmp(parent.get(), incoming.get());
  sweepPairLeftovers();
}

void content::sweepPairLeftovers() const {
  UniqueFd dir = openDir(contentDir_);
  if (!dir) return;
  UniqueFd keep(::dup(dir.get()));
  if (!keep) return;
  using namespace contentNames;
  const std::string pairs[] = {manifest, std::string(manifest) + signatureSuffix, incoming,
                               std::string(incoming) + signatureSuffix};
  for (const auto& name : listAndClose(std::move(dir))) {
    for (const auto& pair : pairs) {
      if (name.rfind(pair + ".tmp.", 0) == 0) ::unlinkat(keep.get(), name.c_str(), 0);
    }
  }
}

void content::gc(const active& set) const { sweep(set, listBlobs()); }

std::optional<OpenFile> content::open(const active& set, const std::string& path) const {
  errno = 0;
  auto it = set.byPath.find(path);
  if (it == set.byPath.end()) return std::nullopt;
  const FileEntry& e = it->second;

  // O_NONBLOCK keeps a named pipe in the blob's place from blocking; cleared for a blob.
  if (UniqueFd fd{::open(blobPath(e.H).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)}) {
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == e.S) {
      ::fcntl(fd.get(), F_SETFL, 0);  // of the changeable status flags only O_NONBLOCK was set
      return OpenFile{std::move(fd), e.S};
    }
  }

  auto b = baseHash.find(path);
  if (b == baseHash.end() || b->second != e.H) return std::nullopt;  // errno: the blob's open
  auto opened = baseFS.open(path);
  if (!opened) return std::nullopt;  // errno: the baseline's last open
  if (::lseek(opened->get(), 0, SEEK_CUR) < 0) return std::nullopt;
  return OpenFile{std::move(*opened), e.S};
}

std::shared_ptr<const active> content::loadCur() const { return cur_.load(); }
void content::storeCur(std::shared_ptr<const active> set) {
  remember(set);
  cur_.store(std::move(set));
}
std::shared_ptr<const active> content::loadPending() const { return pending_.load(); }
void content::storePending(std::shared_ptr<const active> set) {
  remember(set);
  pending_.store(std::move(set));
}

void content::remember(const std::shared_ptr<const active>& set) {
  if (!set) return;
  std::lock_guard<std::mutex> lock(liveMu_);
  std::erase_if(live_, [](const std::weak_ptr<const active>& w) { return w.expired(); });
  live_.push_back(set);
}

void content::beginIncoming(std::shared_ptr<const Manifest> m) {
  std::lock_guard<std::mutex> lock(sweepMu_);
  incoming_ = std::move(m);
}

void content::sweepUnnamed() const {
  if (!ownsArea()) return;
  std::lock_guard<std::mutex> lock(sweepMu_);
  const UniqueFd guard = excludeServing(contentDir_);
  if (!guard) return;  // another copy serves what is there
  std::vector<std::shared_ptr<const active>> sets;
  {
    std::lock_guard<std::mutex> live(liveMu_);
    for (const auto& w : live_) {
      if (auto set = w.lock()) sets.push_back(std::move(set));
    }
  }
  const auto cur = loadCur();
  const auto onDisk = loadIncoming(cur ? cur->m->Version : 0);
  std::unordered_set<std::string_view> keep;
  const auto keepAll = [&keep](const Manifest* m) {
    if (m == nullptr) return;
    for (const auto& e : m->Files) keep.insert(e.H);
  };
  for (const auto& set : sets) keepAll(set->m.get());
  keepAll(incoming_.get());
  keepAll(onDisk.get());
  UniqueFd dir = openContentSubdir(contentNames::files);
  if (!dir) return;
  UniqueFd listing(::dup(dir.get()));
  for (const auto& name : listAndClose(std::move(listing))) {
    if (!keep.contains(name)) removeOne(dir.get(), name.c_str());
  }
}

std::shared_ptr<const active> content::promote(const std::function<void(const active&)>& promoted) {
  std::shared_ptr<const active> next, previous;
  {
    std::lock_guard<std::mutex> lock(promoteMu_);
    next = pending_.exchange(nullptr);
    if (!next) return nullptr;
    previous = cur_.exchange(next);
    if (promoted) promoted(*next);
  }
  previous.reset();  // let go outside the lock; a request may still hold it
  sweepUnnamed();
  return next;
}

void content::stage(std::shared_ptr<const active> set, const std::function<void(const active&)>& staged) {
  std::lock_guard<std::mutex> lock(promoteMu_);
  remember(set);
  pending_.store(set);
  if (staged) staged(*set);
}

int64_t content::installedVersion() const {
  std::lock_guard<std::mutex> lock(promoteMu_);
  const int64_t served = cur_.load()->m->Version;
  auto pending = pending_.load();
  return pending ? std::max(served, pending->m->Version) : served;
}

std::unique_ptr<content> newContent(std::string dataDir, DirView baseFS, std::shared_ptr<const Manifest> baseM,
                                    std::string pub) {
  AreaClaim claim = claimArea(dataDir);
  return newContent(std::move(dataDir), std::move(baseFS), std::move(baseM), std::move(pub), std::move(claim));
}

std::unique_ptr<content> newContent(std::string dataDir, DirView baseFS, std::shared_ptr<const Manifest> baseM,
                                    std::string pub, AreaClaim claim,
                                    const std::function<void(const std::string&)>& log) {
  auto c = std::make_unique<content>(std::move(dataDir), std::move(baseFS), std::move(baseM), std::move(pub));
  // Only one process at a time cleans or changes the content area: a second copy of the
  // launcher on the same data folder would otherwise delete the first one's downloads.
  c->areaLock_ = std::move(claim.lock);
  c->areaError_ = std::move(claim.error);
  const bool owner = c->ownsArea();
  // A copy that serves beside the owner keeps its blobs from the owner's next clean-up; it
  // takes its lock before it chooses what it serves. The owner removes blobs only while no
  // such copy runs, and holds them off until its removal is over.
  UniqueFd sweepGuard;
  if (owner) {
    sweepGuard = excludeServing(c->contentDir_);
  } else {
    c->servingLock_ = holdServing(c->contentDir_);
  }
  const bool sweepBlobs = sweepGuard.valid();
  // gc's listing of the blob folder does not depend on the set chosen, and nothing else uses
  // the content area yet, so it runs on a helper thread while the cached manifest is checked.
  std::vector<std::string> names;
  std::thread lister;
  if (sweepBlobs) {
    try {
      lister = std::thread([&] { names = c->listBlobs(); });
    } catch (const std::system_error&) {
    }
  }
  // The baseline set is built only when it is the one chosen; nothing else would see it.
  std::shared_ptr<const active> chosen;
  std::string why;
  auto cached = c->loadCached(log ? &why : nullptr);
  if (cached && cached->Version > c->baseM->Version) {
    chosen = newActive(std::move(cached));
  } else {
    chosen = newActive(c->baseM);
    if (cached) {
      why = "its version " + std::to_string(cached->Version) + " is not newer than the baseline's " +
            std::to_string(c->baseM->Version);
    }
    // Said before the clean-up below removes the blobs that only the refused set named.
    if (log && !why.empty()) log("cached content set refused: " + why + "; serving the baseline");
  }
  c->storeCur(chosen);
  if (owner) {
    if (lister.joinable()) {
      lister.join();
    } else if (sweepBlobs) {
      names = c->listBlobs();
    }
    c->sweep(*chosen, names);  // with no names, only the partial downloads go
  }
  sweepGuard.reset();
  c->lastAlive.store(livenessSeconds());
  return c;
}

}  // namespace tw
