#include "update/launcher_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"
#include "build_config.h"
#include "update/updater.h"

namespace tw {

namespace {

// "OP A B: reason", the text of a failed call on two names.
Error twoNameError(const char* op, const std::string& from, const std::string& to, int err) {
  return Error{std::string(op) + " " + from + " " + to + ": " + std::strerror(err)};
}

Error launcherError(const Error& inner) { return wrap("launcher", inner); }

Error cannotReplace(const Error& inner) { return Error{"launcher: cannot replace the program here (" + inner.text + ")"}; }

// A link refused because this file system (or this file) takes no further hard links, as
// opposed to a folder or a file that refuses any change.
bool noLinksHere(int err) {
  return err == EXDEV || err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS;
}

// Makes the new build executable and puts its bytes on the disk before its name replaces the
// program's: a power cut after the swap must not leave an empty program behind.
Result<void> prepare(const std::string& fresh) {
  UniqueFd fd(::open(fresh.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Error{"open " + fresh + ": " + std::strerror(errno)};
  if (::fchmod(fd.get(), 0755) != 0) return Error{"chmod " + fresh + ": " + std::strerror(errno)};
  if (::fsync(fd.get()) != 0) return Error{"fsync " + fresh + ": " + std::strerror(errno)};
  return fd.close("close " + fresh);
}

// Best effort: the folder's new names reach the disk. The swap has happened either way.
void syncFolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

}  // namespace

SwapCalls SwapCalls::system() { return SwapCalls{::link, ::rename}; }

Result<void> swapIntoPlace(const std::string& exe, const std::string& fresh, const SwapCalls& calls) {
  const std::string old = exe + ".old";
  std::remove(old.c_str());  // most often there is none

  if (calls.link(exe.c_str(), old.c_str()) == 0) {
    // The previous build has two names; the new one takes the program's name in one step.
    if (calls.rename(fresh.c_str(), exe.c_str()) != 0) {
      const int e = errno;
      ::unlink(old.c_str());  // the program's name still holds the previous build
      ::unlink(fresh.c_str());
      return launcherError(twoNameError("rename", fresh, exe, e));
    }
    return {};
  }
  const int linkErr = errno;
  if (!noLinksHere(linkErr)) {
    ::unlink(fresh.c_str());
    return cannotReplace(twoNameError("link", exe, old, linkErr));
  }

  // No hard links here: the previous build moves aside, then the new one takes its name.
  if (calls.rename(exe.c_str(), old.c_str()) != 0) {
    const int e = errno;
    ::unlink(fresh.c_str());
    return cannotReplace(twoNameError("rename", exe, old, e));
  }
  if (calls.rename(fresh.c_str(), exe.c_str()) != 0) {
    const int e = errno;
    (void)calls.rename(old.c_str(), exe.c_str());
    ::unlink(fresh.c_str());
    return launcherError(twoNameError("rename", fresh, exe, e));
  }
  return {};
}

// The launcher step of a check: the build published for this platform is downloaded beside
// the executable (exe + ".new.part", then exe + ".new" once its size and SHA-256 match),
// made executable and swapped in. Runs on the check's thread while the check lock is held, so
// two swaps never overlap. Every check of a run that sees a newer launcher section repeats it.
Result<void> updater::applyLauncher(const CancelSignal& ctx, const std::string& base, const Manifest& m) {
  if (!m.Launcher) return {};
  const auto entry = m.Launcher->Files.find(build::platformKey);
  if (entry == m.Launcher->Files.end()) return {};
  const BinEntry& bin = entry->second;

  const std::string fresh = exe + ".new";
  const std::string part = fresh + ".part";
  if (auto n = download(ctx, base + "/" + escapeUrlPath(bin.URL), bin.H, bin.S, part, fresh); !n)
    return launcherError(n.error());
  if (auto r = prepare(fresh); !r) {
    ::unlink(fresh.c_str());
    return launcherError(r.error());
  }
  if (auto r = swapIntoPlace(exe, fresh); !r) return r;
  syncFolderOf(exe);

  events.launcherReplaced(m.Launcher->Version);
  return {};
}

}  // namespace tw
