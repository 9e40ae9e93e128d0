// Temporary folders and files for tests: a folder removed at the end of the scope, writing a
// file with its folders, reading a whole file or what is left on a descriptor, sparse files,
// snapshots of a tree. A failure to make the folder or write the file throws, which fails the
// test that asked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace tw::testing {

// A folder made with mkdtemp in the system's temporary folder, removed with everything below it
// at the end of the scope. Its path is resolved (no links in it), so that tests can compare it
// with paths the code resolved.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes `data` to `path` (replacing what was there), making its folders first, and gives the
// file `mode`.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644);

// The whole content of a file; empty when it cannot be read.
std::string slurp(const std::string& path);

// Everything left to read from a descriptor, up to its end.
std::string readAll(int fd);

// Whether anything (a link included) stands at `path`.
bool exists(const std::string& path);

// A sparse file of the given size, with its folders.
bool sparse(const std::string& path, off_t size);

// Every file below `root`: relative path -> content, modification time and mode.
struct FileState {
  std::string content;
  int64_t mtimeNs = 0;
  unsigned mode = 0;
  bool operator==(const FileState&) const = default;
};
std::map<std::string, FileState> snapshot(const std::string& root);

// Sets the modification time of every file below `root` to a fixed moment in the past, so that
// a later rewrite shows whatever the clock's resolution.
void ageFiles(const std::string& root);

}  // namespace tw::testing
