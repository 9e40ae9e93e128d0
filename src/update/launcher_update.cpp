#include "update/launcher_update.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "base/disk_calls.h"
#include "base/executable_format.h"
#include "base/hex.h"
#include "base/file_util.h"
#include "platform/process.h"
#include "base/unique_fd.h"
#include "base/build_info.h"
#include "update/folder_hint.h"
#include "update/http_client.h"

namespace tw {

namespace {

// "OP A B: reason", the text of a failed call on two names.
Error twoNameError(const char* op, const std::string& from, const std::string& to, int err) {
  return Error{std::string(op) + " " + from + " " + to + ": " + std::strerror(err)};
}

Error launcherError(const Error& inner) { return wrap("launcher", inner); }

Error cannotReplace(const Error& inner) { return Error{"launcher: cannot replace the program here (" + inner.text + ")"}; }

std::string fileNameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A link refused because this file system (or this file) takes no further hard links, as
// opposed to a folder or a file that refuses any change.
bool noLinksHere(int err) {
  return err == EXDEV || err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS;
}

// Whether the file is marked immutable or append-only, so that its name can be neither moved
// nor replaced (a link to it is refused with EPERM as on a file system without links).
bool nameLocked(const std::string& path) {
#if defined(__linux__)
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int flags = 0;
  return fd && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
#elif defined(__APPLE__)
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_flags & (UF_IMMUTABLE | SF_IMMUTABLE | UF_APPEND | SF_APPEND)) != 0;
#else
  (void)path;
  return false;
#endif
}

// Makes the new build executable and puts its bytes on the disk, all the way (F_FULLFSYNC on
// macOS), before its name replaces the program's: a power cut after the swap must not leave an
// empty program behind.
Result<void> prepare(const std::string& fresh) {
  UniqueFd fd(::open(fresh.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));  // never the mode of a link's target
  if (!fd) return Error{"open " + fresh + ": " + std::strerror(errno)};
  if (::fchmod(fd.get(), 0755) != 0) return Error{"chmod " + fresh + ": " + std::strerror(errno)};
  if (flushToDisk(fd.get(), Flush::durable) != 0) return Error{"fsync " + fresh + ": " + std::strerror(errno)};
  return fd.close("close " + fresh);
}

// The previous build's bytes under a second name, where no hard link can be made: a new file
// (never one that stands there already), flushed before the new build takes the program's
// name. On failure nothing of it remains.
Result<void> copyProgram(const std::string& exe, const std::string& old) {
  UniqueFd in(::open(exe.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return twoNameError("copy", exe, old, errno);
  UniqueFd out(::open(old.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0755));
  if (!out) return twoNameError("copy", exe, old, errno);
  auto fail = [&](int err) {
    out.reset();
    ::unlink(old.c_str());
    return twoNameError("copy", exe, old, err);
  };
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out.get(), buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(errno);
      off += w;
    }
  }
  if (::fchmod(out.get(), 0755) != 0 || flushToDisk(out.get(), Flush::durable) != 0) return fail(errno);
  if (::close(out.release()) != 0) return fail(errno);
  return {};
}

// Best effort: the folder's new names reach the disk. The swap has happened either way.
void syncFolderOf(const std::string& path) { (void)flushFolder(folderOf(path), Flush::durable); }

}  // namespace

void cleanupOld(const std::string& exe) {
  if (exe.empty()) return;
  const LauncherFiles files(exe);
  for (const std::string* leftover : {&files.old, &files.fresh, &files.part}) std::remove(leftover->c_str());
}

SwapCalls SwapCalls::system() { return SwapCalls{::link, ::rename}; }

LauncherStepOptions launcherStepOptions() {
  LauncherStepOptions o;
  o.platformKey = build::platformKey;
  o.hostKey = std::string(hostPlatformKey());
  return o;
}

Result<void> checkReplaceable(const std::string& exe) {
  if (runsTranslocated(exe)) return translocatedError(Error{exe});
  const std::string dir = folderOf(exe);
  if (::access(dir.c_str(), W_OK) != 0) return unwritableFolderError(pathError(dir, errno));
  return {};
}

bool insideAppBundle(const std::string& exe) {
  constexpr std::string_view tail = ".app/Contents/MacOS";
  const std::string dir = folderOf(exe);
  return dir.size() > tail.size() && dir.compare(dir.size() - tail.size(), tail.size(), tail) == 0 &&
         dir[dir.size() - tail.size() - 1] != '/';
}

Result<std::string> fetchBuild(const BuildTransfer& transfer, const std::string& base, const BinEntry& bin,
                               const std::string& stem) {
  const LauncherFiles files(stem);
  const std::string& fresh = files.fresh;
  if (auto n = transfer(base + "/" + escapeUrlPath(bin.URL), bin.H, bin.S, files.part, fresh); !n)
    return launcherError(n.error());
  if (auto r = prepare(fresh); !r) {
    ::unlink(fresh.c_str());
    return launcherError(r.error());
  }
  return fresh;
}

Result<void> checkBuild(const std::string& fresh, const std::string& hostKey, std::chrono::milliseconds limit) {
  auto refuse = [&](const std::string& text) {
    ::unlink(fresh.c_str());
    return Error{"launcher: the published build " + text};
  };
  auto kind = executableKind(fresh);
  if (!kind) return refuse("cannot be read (" + kind.error().text + ")");
  if (!kind->runsAs(hostKey)) return refuse("is " + kind->description + ", not a program for " + hostKey);
  // The version it prints may differ from the manifest's: what the publisher signed is what
  // gets installed. It must start and answer, nothing more.
  if (auto v = platform::programVersion(fresh, limit); !v) return refuse("does not start (" + v.error().text + ")");
  return {};
}

Result<void> swapIntoPlace(const std::string& exe, const std::string& fresh, const SwapCalls& calls) {
  const std::string old = LauncherFiles(exe).old;
  std::remove(old.c_str());  // most often there is none

  if (calls.link(exe.c_str(), old.c_str()) != 0) {
    const int linkErr = errno;
    if (!noLinksHere(linkErr)) {
      ::unlink(fresh.c_str());
      return cannotReplace(twoNameError("link", exe, old, linkErr));
    }
    // A program that may not be moved refuses its link the way a file system without links
    // does; its name can be replaced no more than moved aside.
    if (nameLocked(exe)) {
      ::unlink(fresh.c_str());
      return cannotReplace(twoNameError("rename", exe, old, EPERM));
    }
    // No hard links here: the previous build is kept as a copy of its bytes.
    if (auto r = copyProgram(exe, old); !r) {
      ::unlink(fresh.c_str());
      return cannotReplace(r.error());
    }
  }
  // The previous build has a second name; the new one takes the program's name in one step.
  if (calls.rename(fresh.c_str(), exe.c_str()) != 0) {
    const int e = errno;
    ::unlink(old.c_str());  // the program's name still holds the previous build
    ::unlink(fresh.c_str());
    return launcherError(twoNameError("rename", fresh, exe, e));
  }
  syncFolderOf(exe);
  return {};
}

Result<void> moveIntoBundle(const std::string& exe, const std::string& fresh, const SwapCalls& calls) {
  auto refused = [&](const std::string& from, int err) {
    const Error e = twoNameError("rename", from, exe, err);
    return err == EACCES || err == EPERM || err == EROFS ? cannotReplace(e) : launcherError(e);
  };
  if (calls.rename(fresh.c_str(), exe.c_str()) == 0) {
    syncFolderOf(exe);
    return {};
  }
  const int err = errno;
  if (err != EXDEV) {
    ::unlink(fresh.c_str());
    return refused(fresh, err);
  }
  // Another volume: the bytes come into the bundle under a second name first, so that the
  // executable's name still changes in one step.
  const std::string copy = LauncherFiles(exe).fresh;
  ::unlink(copy.c_str());
  auto copied = copyProgram(fresh, copy);
  ::unlink(fresh.c_str());
  if (!copied) return launcherError(copied.error());
  if (calls.rename(copy.c_str(), exe.c_str()) != 0) {
    const int e = errno;
    ::unlink(copy.c_str());
    return refused(copy, e);
  }
  syncFolderOf(exe);
  return {};
}

Result<bool> applyLauncher(const BuildTransfer& transfer, const std::string& base, const LauncherInfo& launcher,
                           const std::string& exe, const LauncherStepOptions& o) {
  if (exe.empty()) return false;
  const auto entry = launcher.Files.find(o.platformKey);
  if (entry == launcher.Files.end()) return false;

  if (auto r = checkReplaceable(exe); !r) return r.error();
  // In a bundle, the build is fetched and checked outside it.
  const bool bundle = insideAppBundle(exe) && !o.scratchDir.empty();
  if (bundle) {
    if (auto r = makeDirs(o.scratchDir); !r) return launcherError(r.error());
  }
  const std::string stem = bundle ? joinPath(o.scratchDir, fileNameOf(exe)) : exe;
  auto fresh = fetchBuild(transfer, base, entry->second, stem);
  if (!fresh) return fresh.error();
  if (auto r = checkBuild(*fresh, o.hostKey, o.startLimit); !r) return r.error();
  if (auto r = bundle ? moveIntoBundle(exe, *fresh, o.calls) : swapIntoPlace(exe, *fresh, o.calls); !r)
    return r.error();
  return true;
}

}  // namespace tw
