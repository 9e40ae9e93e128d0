#include "tools/publish/release_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "base/file_util.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/worker_pool.h"
#include "delta/chunk_index.h"
#include "tools/publish/file_hasher.h"
#include "tools/publish/progress_bar.h"

namespace tw {

namespace {

struct Placement {
  std::string source;
  std::string rel;  // below the output folder
  std::string hash;
  int64_t size = 0;
};

// The base of the temporary name beside `dest`: hidden, so that it is never a manifest path.
std::string tempNameFor(const std::string& dest) {
  size_t slash = dest.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return dest.substr(0, base) + "." + dest.substr(base) + ".tmp";
}

// Copies `p.source` to `dest` through a temporary name, checking on the way that the bytes
// are still the ones that were hashed.
Result<void> copyVerified(const Placement& p, const std::string& dest, ProgressBar* progress) {
  UniqueFd in(::open(p.source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return pathError(p.source, errno);
  auto out = AtomicFile::create(dest, tempNameFor(dest));
  if (!out) return out.error();
  thread_local std::vector<char> buf(1 << 16);
  Sha256 h;
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError(p.source, errno);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    total += n;
    if (progress) progress->addBytes(n);
    if (auto r = out->write({buf.data(), static_cast<size_t>(n)}); !r) return r.error();
  }
  if (total != p.size || h.hexDigest() != p.hash) {
    return Error{shownPath(p.source) + ": changed since it was hashed; run again"};
  }
  if (auto r = out->commit(0644); !r) return r.error();
  return {};
}

// Leaves `dest` alone when it already holds the right bytes; otherwise replaces it.
Result<void> place(const Placement& p, const std::string& dest, ProgressBar* progress) {
  struct stat st {};
  if (::lstat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error{shownPath(dest) + ": a folder stands where a file belongs"};
    if (S_ISREG(st.st_mode) && st.st_size == p.size) {
      auto have = hashFileCounted(dest, nullptr);
      if (have && have->hex == p.hash && have->size == p.size) {
        if (progress) progress->addBytes(p.size);
        if ((st.st_mode & 07777) != 0644 && ::chmod(dest.c_str(), 0644) != 0) return pathError(dest, errno);
        return {};
      }
    }
  } else if (errno != ENOENT) {
    return pathError(dest, errno);
  }
  return copyVerified(p, dest, progress);
}

Result<void> writeIfChanged(const std::string& path, const std::string& data) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == data.size()) {
    auto have = readFilePrefix(path, data.size() + 1);
    if (have && *have == data) {
      if ((st.st_mode & 07777) != 0644 && ::chmod(path.c_str(), 0644) != 0) return pathError(path, errno);
      return {};
    }
  }
  return writeAtomic(path, data, ".tmp", 0644);
}

// What pruning leaves: the files placed, and the folders on their way (a link standing where
// one of those folders belongs was written through, so it stays too).
struct Keep {
  std::set<std::string> files;
  std::set<std::string> folders;
};

// The names in an open folder, without "." and "..". `dir` stays open.
Result<std::vector<std::string>> namesIn(int dir, const std::string& shown) {
  UniqueFd copy(::dup(dir));
  if (!copy) return pathError(shown, errno);
  DIR* d = ::fdopendir(copy.get());
  if (d == nullptr) return pathError(shown, errno);
  copy.release();  // owned by `d` now
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return names;
}

// Removes the entry `name` of the open folder `dir` (at `rel` below `outDir`) unless it is
// kept; for a folder, first whatever below it is not kept, then the folder when that left it
// empty. Nothing is followed: a folder is opened relative to its parent, refusing a link, and
// a link is removed as a link (or left, see Keep), never traversed.
Result<void> pruneEntry(const std::string& outDir, int dir, const std::string& name, const std::string& rel,
                        const Keep& keep) {
  const std::string shown = outDir + "/" + rel;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Result<void>() : Result<void>(pathError(shown, errno));
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) {
      // Replaced by a link or a file since the query: left for the next run.
      if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) return {};
      return pathError(shown, errno);
    }
    auto names = namesIn(sub.get(), shown);
    if (!names) return names.error();
    for (const auto& n : *names) {
      if (auto r = pruneEntry(outDir, sub.get(), n, rel + "/" + n, keep); !r) return r;
    }
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);  // fails, as it should, while something is kept inside
    return {};
  }
  if (keep.files.count(rel) || (S_ISLNK(st.st_mode) && keep.folders.count(rel))) return {};
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return pathError(shown, errno);
  return {};
}

// Prunes play/, downloads/ and updates/chunks/ below the output folder.
Result<void> prune(const std::string& outDir, const Keep& keep) {
  UniqueFd out(::open(outDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out) return pathError(outDir, errno);
  for (const char* top : {"play", "downloads", "updates/chunks"}) {
    if (auto r = pruneEntry(outDir, out.get(), top, top, keep); !r) return r;
  }
  return {};
}

}  // namespace

Result<void> writeReleaseTree(const std::string& outDir, const BuiltManifest& built, const std::string& sigText,
                        const ReleaseOptions& o) {
  std::vector<Placement> plan;
  std::set<std::string> seen;
  for (const auto& f : built.files) plan.push_back(Placement{f.source, "play/" + f.path, f.hash, f.size});
  for (const auto& b : built.builds) {
    if (seen.insert(b.url).second) plan.push_back(Placement{b.file, b.url, b.hash, b.size});
  }

  if (auto r = makeDirs(outDir); !r) return r;
  if (auto r = makeDirs(outDir + "/updates"); !r) return r;
  std::set<std::string> parents;
  for (const auto& p : plan) parents.insert(folderOf(p.rel));
  for (const auto& dir : parents) {
    if (auto r = makeDirs(outDir + "/" + dir); !r) return r;
  }

  int64_t totalBytes = 0;
  for (const auto& p : plan) totalBytes += p.size;
  std::vector<Result<void>> errors(plan.size());
  {
    ProgressBar bar("writing", static_cast<int64_t>(plan.size()), totalBytes, o.progress);
    forEachIndex(plan.size(), static_cast<size_t>(o.jobs), [&](size_t i) {
      errors[i] = place(plan[i], outDir + "/" + plan[i].rel, &bar);
      bar.fileDone();
    });
  }
  if (auto r = joinErrors(errors); !r) return r;

  if (o.prune) {
    Keep keep;
    for (const auto& p : plan) {
      keep.files.insert(p.rel);
      for (std::string dir = folderOf(p.rel); dir != "."; dir = folderOf(dir)) keep.folders.insert(dir);
    }
    for (const auto& idx : built.indexes) keep.files.insert(chunkIndexPath(idx.fileHash));
    if (auto r = prune(outDir, keep); !r) return r.error();
  }

  // The chunk indexes before the manifest that refers to them.
  if (!built.indexes.empty()) {
    if (auto r = makeDirs(outDir + "/updates/chunks"); !r) return r;
  }
  for (const auto& idx : built.indexes) {
    if (auto r = writeIfChanged(outDir + "/" + chunkIndexPath(idx.fileHash), idx.bytes); !r) return r;
  }
  if (auto r = writeIfChanged(outDir + "/updates/manifest.json", built.bytes); !r) return r;
  return writeIfChanged(outDir + "/updates/manifest.json.sig", sigText);
}

}  // namespace tw
