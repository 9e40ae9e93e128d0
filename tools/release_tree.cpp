/*
 * Writes a built release into an output folder: game files below "play/", launcher builds at their
 * own URLs, and the manifest with its signature below "updates/". The files are first gathered
 * into one plan, then placed in parallel, each either left alone or copied through a temporary
 * name and a rename. Pruning and the manifest follow only when every placement succeeded, so a new
 * manifest is not written before the files it names. Running again over the same folder rewrites
 * only what differs.
 */
#include "tools/release_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/file_util.h"
#include "base/sha256.h"
#include "tools/file_hasher.h"
#include "tools/parallel.h"
#include "tools/progress_bar.h"

namespace tw {

namespace {

// One file to place; `hash` and `size` were taken earlier and are what the copied bytes must
// match.
struct Placement {
  std::string source;
  std::string rel;  // below the output folder
  std::string hash;
  int64_t size = 0;
};

std::string parentOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The temporary name beside `dest`: hidden, so that it is never a manifest path.
std::string tempNameFor(const std::string& dest) {
  // The temporary file stays in the same folder, as rename needs one file system: "out/play/a.js"
  // gives "out/play/.a.js.tmp".
  size_t slash = dest.rfind('/');
  size_t base = slash == std::string::npos ? 0 : slash + 1;
  return dest.substr(0, base) + "." + dest.substr(base) + ".tmp";
}

// Copies `p.source` to `dest` through a temporary name, checking on the way that the bytes
// are still the ones that were hashed.
Result<void> copyVerified(const Placement& p, const std::string& dest, ProgressBar* progress) {
  int in = ::open(p.source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return pathError(p.source, errno);
  std::string tmp = tempNameFor(dest);
  // O_TRUNC discards what an interrupted run left under this name, and O_NOFOLLOW refuses a
  // symbolic link there instead of writing through it.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(in);
    return pathError(tmp, e);
  }
  // Callers build the Error before this runs, so errno is read before the closes and the unlink
  // can change it.
  auto fail = [&](Error err) {
    ::close(in);
    ::close(out);
    ::unlink(tmp.c_str());
    return err;
  };
  thread_local std::vector<char> buf(1 << 16);
  Sha256 h;
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError(p.source, errno));
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    total += n;
    if (progress) progress->addBytes(n);
    // write may accept fewer bytes than asked, so the rest is offered again from `off`.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(pathError(tmp, errno));
      }
      off += w;
    }
  }
  // Checked before the rename, so a source edited after hashing never reaches `dest`.
  if (total != p.size || h.hexDigest() != p.hash) {
    return fail(Error{shownPath(p.source) + ": changed since it was hashed; run again"});
  }
  // The umask can narrow the mode given to open, so it is set again here. The fsync comes before
  // the rename so that the final name does not point at data still unwritten after a crash.
  if (::fchmod(out, 0644) != 0 || ::fsync(out) != 0) return fail(pathError(tmp, errno));
  ::close(in);
  // close can report a late write error. `out` must not be closed twice, so this path cleans up
  // without `fail`.
  if (::close(out) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return pathError(tmp, e);
  }
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return pathError(dest, e);
  }
  return {};
}

// Leaves `dest` alone when it already holds the right bytes; otherwise replaces it.
Result<void> place(const Placement& p, const std::string& dest, ProgressBar* progress) {
  struct stat st {};
  // lstat looks at a link itself: a symbolic link at `dest` is not a regular file, so it goes on
  // to copyVerified, whose rename replaces the link and not its target.
  if (::lstat(dest.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error{shownPath(dest) + ": a folder stands where a file belongs"};
    // The size is compared first, so a file of another length is not hashed at all.
    if (S_ISREG(st.st_mode) && st.st_size == p.size) {
      auto have = hashFileCounted(dest, nullptr);
      if (have && have->hex == p.hash && have->size == p.size) {
        // Skipped bytes count as done, or the bar would stop short of its total.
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

// Compares content before writing, so an unchanged file keeps its modification time; only a mode
// other than 0644 is corrected.
Result<void> writeIfChanged(const std::string& path, const std::string& data) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<size_t>(st.st_size) == data.size()) {
    auto have = readFile(path);
    if (have && *have == data) {
      if ((st.st_mode & 07777) != 0644 && ::chmod(path.c_str(), 0644) != 0) return pathError(path, errno);
      return {};
    }
  }
  return writeAtomic(path, data, ".tmp", 0644);
}

// Removes the files below `dir` (relative to `outDir`) that are not in `keep`, then the
// folders left empty. Symbolic links are removed, never followed.
Result<void> prune(const std::string& outDir, const std::string& dir, const std::set<std::string>& keep) {
  std::string abs = outDir + "/" + dir;
  DIR* d = ::opendir(abs.c_str());
  // A missing folder has nothing to prune, as with "downloads" when a release has no builds.
  if (d == nullptr) return errno == ENOENT ? Result<void>() : Result<void>(pathError(abs, errno));
  // Names are collected first, so the folder is neither open during the recursion nor changed
  // while being read.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const auto& name : names) {
    std::string rel = dir + "/" + name;
    std::string path = outDir + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return pathError(path, errno);
    if (S_ISDIR(st.st_mode)) {
      if (auto r = prune(outDir, rel, keep); !r) return r;
      ::rmdir(path.c_str());  // fails, as it should, while something is kept inside
    } else if (!keep.count(rel)) {
      // Leftover ".tmp" files go this way too, since `keep` holds only final names.
      if (::unlink(path.c_str()) != 0) return pathError(path, errno);
    }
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
    // Builds sharing a URL are placed once, the first one winning; two workers would otherwise
    // write the same temporary file.
    if (seen.insert(b.url).second) plan.push_back(Placement{b.file, b.url, b.hash, b.size});
  }

  if (auto r = makeDirs(outDir); !r) return r;
  if (auto r = makeDirs(outDir + "/updates"); !r) return r;
  // Folders are made once each, before the workers start, because copyVerified expects the parent
  // to exist.
  std::set<std::string> parents;
  for (const auto& p : plan) parents.insert(parentOf(p.rel));
  for (const auto& dir : parents) {
    if (auto r = makeDirs(outDir + "/" + dir); !r) return r;
  }

  int64_t totalBytes = 0;
  for (const auto& p : plan) totalBytes += p.size;
  // One slot per file, so each worker writes only its own element and needs no lock.
  std::vector<Result<void>> errors(plan.size());
  {
    ProgressBar bar("writing", static_cast<int64_t>(plan.size()), totalBytes, o.progress);
    forEachIndex(plan.size(), o.jobs, [&](size_t i) {
      errors[i] = place(plan[i], outDir + "/" + plan[i].rel, &bar);
      bar.fileDone();
    });
  }
  // Any failed placement stops here, leaving the old manifest and the files it names unpruned.
  if (auto r = joinErrors(errors); !r) return r;

  if (o.prune) {
    std::set<std::string> keep;
    for (const auto& p : plan) keep.insert(p.rel);
    if (auto r = prune(outDir, "play", keep); !r) return r;
    if (auto r = prune(outDir, "downloads", keep); !r) return r;
  }

  if (auto r = writeIfChanged(outDir + "/updates/manifest.json", built.bytes); !r) return r;
  return writeIfChanged(outDir + "/updates/manifest.json.sig", sigText);
}

}  // namespace tw
