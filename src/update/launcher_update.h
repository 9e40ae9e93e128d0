// The launcher step of an update check: a newer build of the launcher, published for this
// platform in a verified manifest, takes the running executable's place for the next start.
// A pipeline of small steps, each giving a value or an error and stopping at the first error:
//
//   checkReplaceable -> fetchBuild -> checkBuild -> swapIntoPlace
//
// The executable's name holds a complete program at every instant: the previous build is kept
// by a second name (a hard link, exe + ".old"; where the file system makes no hard links, a
// copy of its bytes) and the new build is moved over the name in one rename. Nothing of a
// failed step stays beside the executable.
//
// A program in an application bundle (APP.app/Contents/MacOS/NAME) is sealed with the bundle:
// a file added beside it breaks the seal, and macOS may then refuse to start the app. There the
// build is fetched and checked in a folder outside the bundle (`scratchDir`), moved over the
// executable's name only when whole and checked, and the previous build goes with that rename:
// nothing is kept of it, nothing is left in the bundle (the running process keeps the file it
// started from open).
//
// Runs on the check's thread while the check lock is held, so two swaps never overlap.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "manifest/manifest.h"

namespace tw {

// The two calls of the swap that change names, with the system's signature (0, or -1 and
// errno). Tests replace them to make one fail; everything else uses the system's own.
struct SwapCalls {
  std::function<int(const char* from, const char* to)> link;
  std::function<int(const char* from, const char* to)> rename;
  static SwapCalls system();
};

// One verified transfer into `partPath`, renamed to `finalPath` when size and SHA-256 match
// (the updater's `download`, bound to the check's cancellation signal).
using BuildTransfer = std::function<Result<int64_t>(const std::string& url, const std::string& hash, int64_t size,
                                                    const std::string& partPath, const std::string& finalPath)>;

// The launcher step's files beside the executable `exe`, named by appending a suffix to it.
struct LauncherFiles {
  explicit LauncherFiles(const std::string& exe) : fresh(exe + ".new"), part(fresh + ".part"), old(exe + ".old") {}
  std::string fresh;  // the verified new build, before the swap
  std::string part;   // the transfer's part file, renamed to `fresh` once verified
  std::string old;    // the previous build, after the swap
};

// Removes what an earlier launcher step left beside `exe` (the start-up clean-up): the ".old",
// ".new" and ".new.part" files, in that order. Every failure (most often: the file is not
// there) is ignored. An empty path does nothing.
void cleanupOld(const std::string& exe);

struct LauncherStepOptions {
  // The key of this build in the launcher section (build::platformKey).
  std::string platformKey;
  // The key whose programs this computer runs: the running program's own format and processor.
  std::string hostKey;
  // How long a new build may take to answer -version.
  std::chrono::milliseconds startLimit = std::chrono::seconds(15);
  SwapCalls calls = SwapCalls::system();
  // For a program in an application bundle: the folder outside the bundle where its build is
  // fetched and checked (created when missing). Empty: beside the executable, as elsewhere.
  std::string scratchDir;
};

// Whether the executable lies in an application bundle's Contents/MacOS folder.
bool insideAppBundle(const std::string& exe);

// The shipped options: this build's platform key and the running program's processor.
LauncherStepOptions launcherStepOptions();

// 1. The program does not run translocated and its folder takes new names for the running
// user: otherwise the French hint of folder_hint.h, with the path or "DIR: reason" as its
// cause. Nothing is fetched before this passes.
Result<void> checkReplaceable(const std::string& exe);

// 2. Downloads the build to `stem` + ".new.part", then `stem` + ".new" once its size and
// SHA-256 match, and gives the new file's path. `stem` is the executable's path (the build
// beside it), or a name in the scratch folder for a program in a bundle. Error: "launcher: "
// followed by the transfer's error; nothing remains.
Result<std::string> fetchBuild(const BuildTransfer& transfer, const std::string& base, const BinEntry& bin,
                               const std::string& stem);

// 3. The new build is a program of the running program's format and processor (`hostKey`),
// and run with -version it ends within `limit` with status 0 after printing a version (which
// need not be the manifest's). Otherwise the new file is removed and the error is "launcher:
// the published build is DESCRIPTION, not a program for KEY" or "launcher: the published build
// does not start (REASON)".
Result<void> checkBuild(const std::string& fresh, const std::string& hostKey, std::chrono::milliseconds limit);

// 4. Makes `fresh` executable, puts it in `exe`'s place and keeps the previous build as exe +
// ".old" (an earlier ".old" is removed first). On failure `fresh` is removed and `exe` names
// the previous build; the error text is "launcher: cannot replace the program here (REASON)"
// when the previous build could not be kept aside, "launcher: REASON" when the new one could
// not take the name.
Result<void> swapIntoPlace(const std::string& exe, const std::string& fresh,
                           const SwapCalls& calls = SwapCalls::system());

// 4, in an application bundle: `fresh` (outside the bundle, executable and checked) takes
// `exe`'s name in one rename, which removes the previous build; where `fresh` lies on another
// volume, its bytes are first copied into the bundle as exe + ".new" and that copy is renamed.
// On failure `fresh` and the copy are removed and `exe` names the previous build; the error
// text is "launcher: cannot replace the program here (%w)" when the bundle refuses the change
// (permission, read-only volume), "launcher: %w" otherwise.
Result<void> moveIntoBundle(const std::string& exe, const std::string& fresh,
                            const SwapCalls& calls = SwapCalls::system());

// The whole step for a launcher section whose version is newer than the newest build installed
// in this run. Gives true when a build took the executable's name, false when nothing was to be
// done (no build for this platform, or no executable path: a program that the system's package
// manager installed is never replaced by the launcher). Makes no status change.
Result<bool> applyLauncher(const BuildTransfer& transfer, const std::string& base, const LauncherInfo& launcher,
                           const std::string& exe, const LauncherStepOptions& o = launcherStepOptions());

}  // namespace tw
