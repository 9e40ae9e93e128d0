/*
 * Reads regular files whole or up to a limit, replaces files in one step, and edits paths as text.
 * A replacement runs create, write and commit in that order: the bytes gather under a random
 * temporary name and reach the final path only through the rename in commit. An early return in
 * between leaves the clean-up to the destructor. The path functions at the end work on the text
 * alone and never ask the disk.
 */
#include "base/file_util.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace tw {

Error pathError(const std::string& path, int err) { return Error{path + ": " + std::strerror(err)}; }

Result<std::string> readFilePrefix(const std::string& path, size_t limit) {
  // O_NONBLOCK: opening a named pipe does not wait for a writer; O_NOCTTY: a terminal does not
  // become ours. Neither changes how a regular file is read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return pathError(path, errno);
  struct stat st {};
  // Asks the open descriptor rather than the path, so the type checked belongs to the very file
  // that is read below.
  if (::fstat(fd.get(), &st) != 0) return pathError(path, errno);
  if (S_ISDIR(st.st_mode)) return pathError(path, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error{path + ": not a regular file"};
  std::string out;
  // Only a hint: the loop reads until end of file or `limit`, so a file that grows or shrinks
  // meanwhile is still read correctly.
  if (st.st_size > 0) out.reserve(std::min<size_t>(static_cast<size_t>(st.st_size), limit));
  char buf[1 << 16];
  while (out.size() < limit) {
    ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError(path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readFile(const std::string& path) { return readFilePrefix(path, SIZE_MAX); }

namespace {

// 16 characters of [a-z0-9] from the system's random source (80 bits).
Result<std::string> randomTail() {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  unsigned char bytes[16];
  if (::getentropy(bytes, sizeof bytes) != 0) return Error{std::string("random source: ") + std::strerror(errno)};
  std::string out;
  // 32 letters take 5 bits, so the mask favours none of them: 16 bytes give 16 * 5 = 80 bits.
  for (unsigned char b : bytes) out += alphabet[b & 31];
  return out;
}

}  // namespace

Result<AtomicFile> AtomicFile::create(const std::string& path, const std::string& tempBase, const DiskCalls& calls) {
  for (int attempt = 0;; ++attempt) {
    auto tail = randomTail();
    if (!tail) return tail.error();
    std::string temp = tempBase + "." + *tail;
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return AtomicFile(path, std::move(temp), std::move(fd), calls);
    // Only a name already taken is worth another tail; the ninth collision (attempt 8) is reported
    // like any other error.
    if (errno != EEXIST || attempt == 8) return pathError(path, errno);
  }
}

// A committed or moved-from object has an empty temp_, so it unlinks nothing.
AtomicFile::~AtomicFile() {
  fd_.reset();
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> AtomicFile::write(std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd_.get(), data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError(path_, errno);
    }
    // A write may take only part of the data; the next round goes on from there.
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<void> AtomicFile::commit(mode_t mode) {
  // The mode is set before the flush and the rename, so the file never appears at its final path
  // with the temporary 0600.
  if (::fchmod(fd_.get(), mode) != 0 || calls_->flush(fd_.get(), temp_, Flush::durable) != 0)
    return pathError(path_, errno);
  if (auto r = fd_.close(path_); !r) return r.error();
  if (calls_->rename(temp_.c_str(), path_.c_str()) != 0) return pathError(path_, errno);
  temp_.clear();
  return {};
}

Result<void> writeAtomic(const std::string& path, std::string_view data, const std::string& suffix, mode_t mode) {
  auto file = AtomicFile::create(path, path + suffix);
  if (!file) return file.error();
  if (auto r = file->write(data); !r) return r.error();
  if (auto r = file->commit(mode); !r) return r.error();
  return {};
}

Result<void> makeDirs(const std::string& path) {
  if (path.empty()) return {};
  std::string cur;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    cur = path.substr(0, next);
    // Each prefix is made in turn: "/a/b" tries "/a", then "/a/b", the empty prefix before the
    // first slash being skipped.
    if (!cur.empty() && ::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return pathError(cur, errno);
    pos = next + 1;
  }
  // EEXIST also comes back for a plain file of that name, so the end result is checked to be a
  // folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return pathError(path, errno);
  if (!S_ISDIR(st.st_mode)) return pathError(path, ENOTDIR);
  return {};
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  for (std::string_view el : splitText(path, '/')) {
    if (el.empty() || el == ".") {
      // skip
    } else if (el == "..") {
      // A ".." cancels a named element but not another "..": "a/../../b" becomes "../b", while
      // "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
    } else {
      parts.push_back(el);
    }
  }
  if (parts.empty()) return rooted ? "/" : ".";
  std::string out;
  for (auto el : parts) {
    if (rooted || !out.empty()) out += '/';
    out += el;
  }
  return out;
}

std::string folderOf(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string joinPath(std::string_view a, std::string_view b) {
  // Without this case an empty `a` would put a slash in front and turn the relative "b" into "/b".
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  s += '/';
  s += b;
  return cleanPath(s);
}

}  // namespace tw
