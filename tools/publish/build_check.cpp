/*
 * Runs a launcher build through a series of checks and stops at the first that fails: platform
 * key, executable format, embedded key text, build traces, and last the version it prints. The
 * build is started only after the checks on its bytes have passed, and only if this computer can
 * run it. A file without execute permission is started from a temporary copy, so the original and
 * its mode are left alone. What was learned is gathered in BuildFacts, which describeFacts turns
 * into a line of text.
 */
#include "tools/publish/build_check.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/executable_format.h"
#include "base/file_util.h"
#include "platform/process.h"
#include "tools/publish/build_traces.h"
#include "base/unique_fd.h"

namespace tw {

namespace {

// Whether `needle` occurs anywhere in the file, read in blocks that overlap by its length.
Result<bool> fileContains(const std::string& path, const std::string& needle) {
  // The needle must not be empty, since its size minus one is the overlap below, and it must be
  // far shorter than the 1 MiB buffer, so that each read has room after the kept bytes.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError(path, errno);
  std::vector<char> buf(1 << 20);
  size_t kept = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data() + kept, buf.size() - kept);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return pathError(path, errno);
    const size_t have = kept + static_cast<size_t>(n);
    if (std::search(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(have), needle.begin(), needle.end()) !=
        buf.begin() + static_cast<std::ptrdiff_t>(have))
      return true;
    if (n == 0) return false;
    // The tail moves to the front so that a match split between two reads is still found. A
    // 44-byte needle keeps 43 bytes: enough for any partial match, too few to hold a whole one.
    // After a very short read, everything is kept.
    kept = std::min(have, needle.size() - 1);
    std::memmove(buf.data(), buf.data() + have - kept, kept);
  }
}

// A private copy of a build that may not be executed as it lies (a published tree holds its
// files with permission 0644), removed with its folder at the end of the scope.
class RunnableCopy {
 public:
  static Result<RunnableCopy> of(const std::string& file) {
    const char* tmp = std::getenv("TMPDIR");
    // mkdtemp replaces the XXXXXX in place, so dir holds the real folder name afterwards. An empty
    // TMPDIR counts as unset.
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/tamblewick-publish-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return pathError(dir, errno);
    // Takes ownership of the folder before anything else can fail, so the error returns below
    // remove it too.
    RunnableCopy c(dir);
    auto bytes = readFile(file);
    if (!bytes) return bytes.error();
    if (auto r = writeAtomic(c.path(), *bytes, ".tmp", 0700); !r) return r.error();
    return c;
  }
  // Empties the source's dir_, which tells its destructor to do nothing; otherwise the moved-from
  // object would delete the folder still in use.
  RunnableCopy(RunnableCopy&& o) noexcept : dir_(std::exchange(o.dir_, {})) {}
  ~RunnableCopy() {
    if (dir_.empty()) return;
    ::unlink(path().c_str());
    ::rmdir(dir_.c_str());
  }
  std::string path() const { return dir_ + "/build"; }

 private:
  explicit RunnableCopy(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

Result<int64_t> versionOf(const std::string& file, std::chrono::milliseconds limit) {
  if (::access(file.c_str(), X_OK) == 0) return platform::programVersion(file, limit);
  // The copy must live until programVersion has returned, since its destructor deletes the file
  // being run.
  auto copy = RunnableCopy::of(file);
  if (!copy) return copy.error();
  return platform::programVersion(copy->path(), limit);
}

}  // namespace

Result<BuildFacts> checkBuild(const BuildCheck& c) {
  if (!knownPlatformKey(c.key)) {
    return Error{"\"" + c.key + "\" is not a platform key a launcher can have (darwin-amd64, darwin-arm64, " +
                 "linux-amd64 or linux-arm64)"};
  }
  auto kind = executableKind(c.file);
  if (!kind) return kind.error();
  if (!kind->runsAs(c.key)) {
    std::string text = kind->description + ", not a program for " + c.key;
    if (!kind->keys.empty()) text += " (it runs as " + kind->keys.front() + ")";
    return Error{text};
  }
  BuildFacts f;
  f.description = kind->description;

  // An empty key text skips the search and counts as found, which also keeps an empty needle away
  // from fileContains.
  auto trusts = c.pub.empty() ? Result<bool>(true) : fileContains(c.file, c.pub);
  if (!trusts) return trusts.error();
  if (!*trusts) {
    return Error{"it does not hold the public key text of the signing key (" + c.pub +
                 "): built with another TAMBLE_PUBKEY, it would refuse every manifest signed after it"};
  }

  auto bytes = readFile(c.file);
  if (!bytes) return bytes.error();
  if (auto r = checkNoBuildTraces(*bytes); !r) return r.error();

  // Asks about this computer, not c.key: a universal build published under one key is also run
  // when another of its parts suits the host. Elsewhere f.printed stays empty, and that is not an
  // error.
  if (kind->runsAs(hostPlatformKey())) {
    auto v = versionOf(c.file, c.startLimit);
    if (!v) return Error{"it does not start with -version (" + v.error().text + ")"};
    if (*v != c.version) {
      return Error{"-version prints " + std::to_string(*v) + ", not the " + c.versionName + " " +
                   std::to_string(c.version) + ": players' launchers would fetch it again at every start"};
    }
    f.printed = *v;
  }
  return f;
}

std::string describeFacts(const BuildFacts& f) {
  std::string out = f.description + ", trusts the key, ";
  out += f.printed ? "-version prints " + std::to_string(*f.printed) : std::string("not run on this computer");
  return out;
}

}  // namespace tw
