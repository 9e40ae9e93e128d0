/*
 * Walks a game folder and returns its files sorted by path, or one error that lists every problem
 * found, a line each. walk() reads a folder and hands each name to visit(), which checks it and
 * either records a file or calls walk() again for a folder; both add to the same lists in Walker.
 * The checks on the whole set, such as the index page and the total size, come after the walk. The
 * files are not read here, so their hashes stay empty.
 */
#include "tools/game_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "manifest/manifest.h"
#include "tools/manifest_writer.h"

namespace tw {

namespace {

struct Walker {
  std::string dir;   // as the user named it
  std::string root;  // its resolved path
  std::vector<GameFile> files;
  std::vector<std::string> problems;
  // Holds only the folders between the root and the current one, by device and inode, not every
  // folder seen.
  std::set<std::pair<dev_t, ino_t>> chain;  // folders on the way down, for link loops

  void problem(const std::string& rel, const std::string& what) {
    problems.push_back(shownPath(joinShown(dir, rel)) + ": " + what);
  }

  // The character after the root has to be a slash: with the root "/g/demo", "/g/demo/a" is inside
  // but "/g/demo2/a" is not, though it begins with the same text. A root of "/" already ends in
  // one.
  bool inside(const std::string& resolved) const {
    return resolved == root || (resolved.size() > root.size() && resolved.compare(0, root.size(), root) == 0 &&
                                (root == "/" || resolved[root.size()] == '/'));
  }

  void walk(const std::string& abs, const std::string& relDir) {
    DIR* d = ::opendir(abs.c_str());
    if (d == nullptr) {
      problem(relDir.empty() ? "." : relDir, std::strerror(errno));
      return;
    }
    // All names are read and the folder closed before any is visited, so a deep tree does not hold
    // one open folder per level. Sorting makes the order of the problems independent of the file
    // system.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) visit(abs + "/" + name, relDir.empty() ? name : relDir + "/" + name, name);
  }

  void visit(const std::string& abs, const std::string& rel, const std::string& name) {
    if (name[0] == '.' && name != ".well-known") {
      return problem(rel, "hidden file or folder (only .well-known may begin with a dot)");
    }
    if (name.find('\\') != std::string::npos) return problem(rel, "the name holds a backslash");
    if (name.find(':') != std::string::npos) return problem(rel, "the name holds a colon");
    if (!utf8::valid(name)) return problem(rel, "the name is not valid UTF-8");

    struct stat st {};
    // lstat sees the link itself. Only for a link is the target then resolved, checked to be
    // within the root, and put in `st`, so that the checks below judge the target.
    if (::lstat(abs.c_str(), &st) != 0) return problem(rel, std::strerror(errno));
    if (S_ISLNK(st.st_mode)) {
      char buf[PATH_MAX];
      if (::realpath(abs.c_str(), buf) == nullptr) {
        return problem(rel, std::string("symbolic link that leads nowhere (") + std::strerror(errno) + ")");
      }
      if (!inside(buf)) return problem(rel, std::string("symbolic link leading outside the folder, to ") + buf);
      if (::stat(abs.c_str(), &st) != 0) return problem(rel, std::strerror(errno));
    }
    if (S_ISDIR(st.st_mode)) {
      auto id = std::make_pair(st.st_dev, st.st_ino);
      // A link "a/up" to the root meets the root's own id, inserted before the walk, and is
      // refused instead of being followed forever.
      if (!chain.insert(id).second) return problem(rel, "symbolic link loop");
      walk(abs, rel);
      // Taken out again so that a second link to the same folder from elsewhere is not mistaken
      // for a loop; its files are then listed under both paths.
      chain.erase(id);
      return;
    }
    if (!S_ISREG(st.st_mode)) return problem(rel, "not a regular file or folder");
    // Tested ahead of validPath() so that the message can give the length.
    if (rel.size() > 300) {
      return problem(rel, "path of " + std::to_string(rel.size()) + " bytes; at most 300 are allowed");
    }
    if (!validPath(rel)) return problem(rel, "not allowed as a manifest path");
    if (st.st_size > maxFileSize) {
      return problem(rel, std::to_string(st.st_size) + " bytes, over the limit of " + std::to_string(maxFileSize) +
                              " bytes per file");
    }
    files.push_back(GameFile{rel, abs, static_cast<int64_t>(st.st_size), {}});
  }
};

}  // namespace

std::string shownPath(const std::string& path) {
  // Unsigned, because bytes of UTF-8 letters could be negative as plain char and pass for control
  // characters. Quoting keeps a line end in a name from splitting a message in two.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return quote(path);
  }
  return path;
}

// "game//" and "a.js" give "game/a.js"; the root folder "/" keeps its one slash and gives "/a.js".
std::string joinShown(const std::string& dir, const std::string& rel) {
  std::string d = dir;
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  if (d == "/") return d + rel;
  return d + "/" + rel;
}

Result<std::vector<GameFile>> scanGame(const std::string& dir) {
  Walker w;
  w.dir = dir;
  char buf[PATH_MAX];
  struct stat st {};
  if (::realpath(dir.c_str(), buf) == nullptr) return Error{shownPath(dir) + ": " + std::strerror(errno)};
  if (::stat(buf, &st) != 0) return Error{shownPath(dir) + ": " + std::strerror(errno)};
  if (!S_ISDIR(st.st_mode)) return Error{shownPath(dir) + ": not a folder"};
  w.root = buf;
  w.chain.insert({st.st_dev, st.st_ino});
  w.walk(w.root, "");

  // The walk's order is not yet path order: it visits folder "a" before file "a.js", giving "a/b"
  // first, while "a.js" sorts before "a/b" because a dot comes before a slash. The binary search
  // below needs the sorted order.
  std::sort(w.files.begin(), w.files.end(), [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
  bool hasIndex = std::binary_search(w.files.begin(), w.files.end(), GameFile{"index.html", {}, 0, {}},
                                     [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
  if (!hasIndex) w.problems.push_back(shownPath(dir) + ": no index.html at the top of the folder");
  if (w.files.size() > maxFiles) {
    w.problems.push_back(shownPath(dir) + ": " + std::to_string(w.files.size()) + " files, over the limit of " +
                         std::to_string(maxFiles));
  }
  int64_t total = 0;
  for (const auto& f : w.files) total += f.size;
  if (total > maxTotalSize) {
    w.problems.push_back(shownPath(dir) + ": the files add up to " + std::to_string(total) +
                         " bytes, over the limit of " + std::to_string(maxTotalSize));
  }
  if (!w.problems.empty()) {
    std::string text;
    for (const auto& p : w.problems) {
      if (!text.empty()) text += '\n';
      text += p;
    }
    return Error{std::move(text)};
  }
  // Moved by hand, since a member of a local object would otherwise be copied.
  return std::move(w.files);
}

}  // namespace tw
