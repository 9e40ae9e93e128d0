#include "update/content_step.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <unordered_set>

#include "base/file_util.h"
#include "store/content.h"

namespace tw {

std::vector<const FileEntry*> neededFiles(const Manifest& m, const std::function<bool(const FileEntry&)>& available) {
  std::vector<const FileEntry*> needed;
  std::unordered_set<std::string_view> seen;
  for (const auto& f : m.Files) {
    if (available(f) || !seen.insert(f.H).second) continue;
    needed.push_back(&f);
  }
  return needed;
}

ByteProgress::ByteProgress(const std::vector<const FileEntry*>& files) {
  for (const FileEntry* f : files) total_ += f->S;
}

double ByteProgress::add(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  done_ += bytes;
  return static_cast<double>(done_) / static_cast<double>(std::max<int64_t>(total_, 1));
}

Result<void> recordIncoming(const ContentLayout& p, std::string_view manifest, std::string_view signature) {
  if (auto r = writeAtomic(p.incomingSignature, signature); !r) return r;
  return writeAtomic(p.incomingManifest, manifest);
}

void dropStrayParts(const ContentLayout& p, const Manifest& m) {
  std::unordered_set<std::string> keep;
  for (const auto& f : m.Files) keep.insert(f.H + contentNames::partSuffix);
  DIR* d = ::opendir(p.tmp.c_str());
  if (d == nullptr) return;
  while (struct dirent* ent = ::readdir(d)) {
    const std::string name = ent->d_name;
    if (name == "." || name == ".." || keep.contains(name)) continue;
    ::unlinkat(::dirfd(d), name.c_str(), 0);
  }
  ::closedir(d);
}

namespace {

// A file's new bytes under a temporary name beside it: written in full, not yet in place.
Result<AtomicFile> written(const std::string& path, std::string_view data, const DiskCalls& calls) {
  auto f = AtomicFile::create(path, path + ".tmp", calls);
  if (!f) return f.error();
  if (auto r = f->write(data); !r) return r.error();
  return f;
}

}  // namespace

Result<void> storePair(const ContentLayout& p, std::string_view manifest, std::string_view signature,
                       const DiskCalls& calls) {
  auto newSig = written(p.signature, signature, calls);
  if (!newSig) return newSig.error();
  auto newManifest = written(p.manifest, manifest, calls);
  if (!newManifest) return newManifest.error();

  // The signature takes its name first; the old one stays aside until the manifest has taken
  // its own, to be put back if it cannot. A process that ends between the two leaves a pair that
  // does not verify, which start-up ignores (the incoming record, still there, keeps the blobs).
  const std::string oldSig = p.signature + ".tmp.old";
  ::unlink(oldSig.c_str());
  const bool hadOld = ::rename(p.signature.c_str(), oldSig.c_str()) == 0;
  if (!hadOld && errno != ENOENT) return pathError(p.signature, errno);
  Result<void> stored = newSig->commit(0644);
  if (stored) stored = newManifest->commit(0644);
  if (!stored && hadOld) (void)::rename(oldSig.c_str(), p.signature.c_str());
  if (!stored && !hadOld) ::unlink(p.signature.c_str());
  if (!stored) return stored;
  if (hadOld) ::unlink(oldSig.c_str());
  ::unlink(p.incomingSignature.c_str());
  ::unlink(p.incomingManifest.c_str());
  // Best effort: the new names reach the disk now rather than at the system's leisure. The pair
  // has taken them either way, and an older pair that survives a power cut still verifies.
  (void)flushFolder(p.dir, Flush::durable, calls);
  return {};
}

}  // namespace tw
