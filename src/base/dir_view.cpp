#include "base/dir_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <vector>

#include "base/file_util.h"
#include "base/text.h"

namespace tw {

// The open root folder and the two spellings under which an absolute link target may name it.
struct DirView::Root {
  UniqueFd fd;
  std::string real;   // the root with every link resolved
  std::string given;  // the root as given, cleaned, when it is absolute
};

namespace {

constexpr int maxLinks = 40;

// Splits a "/"-separated text into its elements, leaving out empty and "." elements.
void pushElements(std::deque<std::string>& todo, std::string_view text) {
  std::vector<std::string> els;
  for (std::string_view el : splitText(text, '/')) {
    if (!el.empty() && el != ".") els.emplace_back(el);
  }
  todo.insert(todo.begin(), els.begin(), els.end());
}

// The part of an absolute link target below the root, or false when it lies elsewhere.
bool belowRoot(std::string_view target, std::string_view root, std::string_view& rest) {
  if (root.empty() || target.substr(0, root.size()) != root) return false;
  std::string_view after = target.substr(root.size());
  if (!after.empty() && after.front() != '/' && root != "/") return false;
  rest = after;
  return true;
}

}  // namespace

DirView::DirView(std::string root) : root_(std::move(root)) {
  if (!root_.empty()) dir_ = openRoot(root_);
}

std::shared_ptr<const DirView::Root> DirView::openRoot(const std::string& root) {
  auto r = std::make_shared<DirView::Root>();
  r->fd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!r->fd) return nullptr;
  char buf[PATH_MAX];
  if (::realpath(root.c_str(), buf) != nullptr) r->real = buf;
  if (!root.empty() && root.front() == '/') r->given = cleanPath(root);
  return r;
}

bool DirView::validName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  if (name.find('\0') != std::string_view::npos) return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view el = name.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") return false;
    i = j + 1;
  }
  return true;
}

Result<UniqueFd> DirView::open(std::string_view name) const {
  const std::string shown(name);
  auto fail = [&](std::string_view why) { return Error{"open " + shown + ": " + std::string(why)}; };
  if (root_.empty() || !validName(name)) return fail("invalid argument");
  std::shared_ptr<const Root> root = dir_ ? dir_ : openRoot(root_);
  if (!root) return fail(std::strerror(errno));

  if (name == ".") {
    UniqueFd fd(::openat(root->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return fail(std::strerror(errno));
    return fd;
  }

  // The folders walked so far below the root, from the top down.
  std::vector<UniqueFd> walked;
  std::deque<std::string> todo;
  pushElements(todo, name);
  int links = 0;

  while (!todo.empty()) {
    std::string el = std::move(todo.front());
    todo.pop_front();
    if (el == "..") {
      if (walked.empty()) return fail("path escapes from parent");
      walked.pop_back();
      continue;
    }
    const bool last = todo.empty();
    const int dir = walked.empty() ? root->fd.get() : walked.back().get();
    // O_NONBLOCK keeps a named pipe from blocking the open; it is cleared for a regular file.
    int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (last ? O_NONBLOCK : O_DIRECTORY);
    UniqueFd fd(::openat(dir, el.c_str(), flags));
    if (!fd) {
      const int err = errno;
      // A symbolic link refused by O_NOFOLLOW: ELOOP on Linux and macOS, ENOTDIR or EMLINK
      // on some systems when a folder was asked for.
      if (err == ELOOP || err == ENOTDIR || err == EMLINK) {
        char buf[PATH_MAX];
        ssize_t n = ::readlinkat(dir, el.c_str(), buf, sizeof buf);
        if (n >= 0) {
          if (++links > maxLinks) return fail(std::strerror(ELOOP));
          std::string_view target(buf, static_cast<size_t>(n));
          if (target.empty()) return fail(std::strerror(ENOENT));
          if (target.front() == '/') {
            std::string_view rest;
            if (!belowRoot(target, root->real, rest) && !belowRoot(target, root->given, rest)) {
              return fail("path escapes from parent");
            }
            walked.clear();
            pushElements(todo, rest);
          } else {
            pushElements(todo, target);
          }
          continue;
        }
      }
      return fail(std::strerror(err));
    }
    if (!last) {
      walked.push_back(std::move(fd));
      continue;
    }
    walked.clear();
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file");
    ::fcntl(fd.get(), F_SETFL, 0);  // of the changeable status flags only O_NONBLOCK was set
    return fd;
  }
  // Every element was used up by ".." or a link to a folder: the name names a folder.
  return fail(std::strerror(EISDIR));
}

}  // namespace tw
