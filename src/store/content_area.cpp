#include "store/content_area.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "base/file_util.h"
#include "store/content_layout.h"

namespace tw {

namespace {

// How long a copy that serves beside the owner waits for the owner's clean-up to end.
constexpr std::chrono::seconds servingWait{5};
constexpr std::chrono::milliseconds servingPoll{20};
constexpr size_t ownerRecordLimit = 128;

// Opens (making it when missing) a lock file of the content folder. O_NONBLOCK and O_NOFOLLOW:
// whatever else sits at that name (a pipe, a link) is not waited on or followed, and is not a
// lock. With `readable`, read-only when it cannot be opened for writing (a file that another
// user made): enough for a shared lock.
UniqueFd openLockFile(const std::string& path, bool readable = false) {
  constexpr int flags = O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  UniqueFd fd(::open(path.c_str(), O_RDWR | flags, 0644));
  if (!fd && errno == EACCES && readable) fd.reset(::open(path.c_str(), O_RDONLY | flags, 0644));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    errno = 0;  // something else than a lock file at that name
    return {};
  }
  return fd;
}

// flock without waiting: 0 when taken, else the errno (EWOULDBLOCK when another holds it).
int tryLock(int fd, int how) {
  while (::flock(fd, how | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

AreaClaim claimArea(const std::string& dataDir) {
  const ContentLayout layout(dataDir);
  const std::string& contentDir = layout.dir;
  const std::string& path = layout.lock;
  AreaClaim claim;
  if (auto made = makeDirs(contentDir); !made) {
    claim.error = made.error();
    return claim;
  }
  UniqueFd fd = openLockFile(path);
  if (!fd) {
    claim.error = errno != 0 ? pathError(path, errno) : Error{path + ": not a regular file"};
    return claim;
  }
  const int e = tryLock(fd.get(), LOCK_EX);
  if (e == 0) {
    claim.lock = std::move(fd);
    claim.holder = AreaClaim::Holder::self;
  } else if (e == EWOULDBLOCK) {
    claim.holder = AreaClaim::Holder::other;
  } else {
    claim.error = pathError(path, e);
  }
  return claim;
}

Result<void> recordOwner(const std::string& dataDir, const OwnerAddress& owner) {
  // Whole or absent for a reader, through a rename; not flushed to the disk, which could hold
  // up the start for seconds on a busy machine: the record is worth nothing after a crash. Only
  // the owner writes it, so the temporary name is the owner's alone (what a crashed owner left
  // there is removed first).
  const std::string path = ContentLayout(dataDir).owner;
  const std::string temp = path + ".tmp";
  ::unlink(temp.c_str());
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return pathError(path, errno);
  const std::string text = std::to_string(owner.port) + " " + owner.token + "\n";
  ssize_t n;
  do {
    n = ::write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  const int e = n < 0 ? errno : static_cast<size_t>(n) != text.size() ? EIO : 0;
  fd.reset();
  if (e != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = e != 0 ? e : errno;
    ::unlink(temp.c_str());
    return pathError(path, err);
  }
  return {};
}

std::optional<OwnerAddress> readOwner(const std::string& dataDir) {
  auto text = readFilePrefix(ContentLayout(dataDir).owner, ownerRecordLimit + 1);
  if (!text || text->size() > ownerRecordLimit || text->empty() || text->back() != '\n') return std::nullopt;
  const std::string_view line(text->data(), text->size() - 1);
  const size_t space = line.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 5) return std::nullopt;
  int port = 0;
  for (char c : line.substr(0, space)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  const std::string_view token = line.substr(space + 1);
  if (port < 1 || port > 65535 || token.empty() || token.find_first_of(" \n") != std::string_view::npos) {
    return std::nullopt;
  }
  return OwnerAddress{port, std::string(token)};
}

UniqueFd holdServing(const std::string& contentDir) {
  UniqueFd fd = openLockFile(joinPath(contentDir, contentNames::serving), true);
  if (!fd) return {};
  const auto deadline = std::chrono::steady_clock::now() + servingWait;
  for (;;) {
    const int e = tryLock(fd.get(), LOCK_SH);
    if (e == 0) return fd;
    if (e != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return {};
    std::this_thread::sleep_for(servingPoll);
  }
}

UniqueFd excludeServing(const std::string& contentDir) {
  UniqueFd fd = openLockFile(joinPath(contentDir, contentNames::serving));
  if (!fd || tryLock(fd.get(), LOCK_EX) != 0) return {};
  return fd;
}

}  // namespace tw
