#include "base/dir_view.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/file_util.h"

namespace tw {

DirView::DirView(std::string root) : root_(std::move(root)) {}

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

namespace {

// realpath() as a std::string, or empty on failure (errno set).
std::string realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return {};
  return buf;
}

}  // namespace

Result<int> DirView::open(std::string_view name) const {
  std::string shown(name);
  if (root_.empty() || !validName(name)) return Error{"open " + shown + ": invalid argument"};
  // Resolve every link of both the root and the file, then require the file to lie below
  // the root. Opening the resolved path with O_NOFOLLOW leaves no link to be swapped in
  // at the last element.
  std::string root = realPath(root_);
  if (root.empty()) return pathError(root_, errno);
  std::string full = name == "." ? root : root + "/" + shown;
  std::string real = realPath(full);
  if (real.empty()) return Error{"open " + shown + ": " + std::strerror(errno)};
  if (real != root && real.compare(0, root.size() + 1, root + "/") != 0) {
    return Error{"open " + shown + ": path escapes from parent"};
  }
  int fd = ::open(real.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error{"open " + shown + ": " + std::strerror(errno)};
  return fd;
}

}  // namespace tw
