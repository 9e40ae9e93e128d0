#include "tools/publish/game_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "base/utf8.h"
#include "manifest/manifest.h"
#include "tools/publish/manifest_writer.h"

namespace tw {

namespace {

// One thing the walk found: a file to list, or, when `what` is set, a problem at `rel`. The
// rules that depend on the whole path (its length, the manifest path rule) and on the size are
// applied once the walk is over, because a folder's items are copied under every path that
// leads to it.
struct Item {
  std::string rel;
  std::string abs;
  int64_t size = 0;
  std::string what;
};

// The items of a folder that has been walked: items[begin, end), all below `rel`.
struct Listed {
  std::string rel;
  size_t begin = 0;
  size_t end = 0;
};

using FolderId = std::pair<dev_t, ino_t>;

struct Walker {
  std::string dir;   // as the user named it
  std::string root;  // its resolved path
  std::vector<Item> items;
  size_t fileCount = 0;
  std::set<FolderId> chain;           // folders on the way down, for link loops
  std::map<FolderId, Listed> listed;  // folders walked, each walked once

  // The walk ends early past the file limit: such a folder is refused whatever else it holds,
  // and links that fan out could otherwise multiply the paths without end. Problems are
  // bounded the same way.
  bool filesFull() const { return fileCount > maxFiles; }
  bool full() const { return filesFull() || items.size() - fileCount > maxFiles; }

  void problem(const std::string& rel, const std::string& what) { items.push_back(Item{rel, {}, 0, what}); }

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
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      if (full()) return;
      visit(abs + "/" + name, relDir.empty() ? name : relDir + "/" + name, name);
    }
  }

  // The items of a folder walked before, again under `rel`.
  void copyListed(const Listed& from, const std::string& rel) {
    for (size_t i = from.begin; i < from.end && !full(); ++i) {
      Item copy = items[i];
      copy.rel = rel + copy.rel.substr(from.rel.size());
      if (copy.what.empty()) ++fileCount;
      items.push_back(std::move(copy));
    }
  }

  void visit(const std::string& abs, const std::string& rel, const std::string& name) {
    if (name[0] == '.' && name != ".well-known") {
      return problem(rel, "hidden file or folder (only .well-known may begin with a dot)");
    }
    if (name.find('\\') != std::string::npos) return problem(rel, "the name holds a backslash");
    if (name.find(':') != std::string::npos) return problem(rel, "the name holds a colon");
    if (!utf8::valid(name)) return problem(rel, "the name is not valid UTF-8");

    struct stat st {};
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
      FolderId id{st.st_dev, st.st_ino};
      if (chain.count(id)) return problem(rel, "symbolic link loop");
      if (auto it = listed.find(id); it != listed.end()) return copyListed(it->second, rel);
      chain.insert(id);
      size_t begin = items.size();
      walk(abs, rel);
      chain.erase(id);
      listed[id] = Listed{rel, begin, items.size()};
      return;
    }
    if (!S_ISREG(st.st_mode)) return problem(rel, "not a regular file or folder");
    items.push_back(Item{rel, abs, static_cast<int64_t>(st.st_size), {}});
    ++fileCount;
  }

  // The files, and a problem for each item that is one or breaks a rule of the whole path.
  void finish(std::vector<GameFile>& files, std::vector<std::string>& problems) const {
    for (const Item& it : items) {
      std::string what = it.what;
      if (what.empty() && it.rel.size() > 300) {
        what = "path of " + std::to_string(it.rel.size()) + " bytes; at most 300 are allowed";
      } else if (what.empty() && !validPath(it.rel)) {
        what = "not allowed as a manifest path";
      } else if (what.empty() && it.size > maxFileSize) {
        what = std::to_string(it.size) + " bytes, over the limit of " + std::to_string(maxFileSize) + " bytes per file";
      }
      if (what.empty()) {
        files.push_back(GameFile{it.rel, it.abs, it.size, {}});
      } else {
        problems.push_back(shownPath(joinShown(dir, it.rel)) + ": " + what);
      }
    }
  }
};

}  // namespace

std::string shownPath(const std::string& path) {
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) return quote(path);
  }
  return path;
}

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

  std::vector<GameFile> files;
  std::vector<std::string> problems;
  w.finish(files, problems);
  std::sort(files.begin(), files.end(), [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
  if (w.filesFull()) {
    // The walk ended early: what it did not reach is not known to be missing.
    problems.push_back(shownPath(dir) + ": more than " + std::to_string(maxFiles) + " files, over the limit of " +
                       std::to_string(maxFiles));
  } else if (!w.full()) {
    bool hasIndex = std::binary_search(files.begin(), files.end(), GameFile{"index.html", {}, 0, {}},
                                       [](const GameFile& a, const GameFile& b) { return a.path < b.path; });
    if (!hasIndex) problems.push_back(shownPath(dir) + ": no index.html at the top of the folder");
  }
  int64_t total = 0;
  for (const auto& f : files) total += f.size;
  if (total > maxTotalSize) {
    problems.push_back(shownPath(dir) + ": the files add up to " + std::to_string(total) +
                       " bytes, over the limit of " + std::to_string(maxTotalSize));
  }
  if (!problems.empty()) {
    std::string text;
    for (const auto& p : problems) {
      if (!text.empty()) text += '\n';
      text += p;
    }
    return Error{std::move(text)};
  }
  return files;
}

}  // namespace tw
