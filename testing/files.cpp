/*
 * Gives tests a scratch folder and the means to fill it, read it and compare it over time. To show
 * that a program left files alone, a test can call ageFiles, take a snapshot, run the program and
 * take another: a rewrite with the same content still changes the modification time.
 */
#include "testing/files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/unique_fd.h"

namespace tw::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "tamble-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own buffer.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = fs::canonical(tmpl).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code form reports a failed removal without throwing, which a destructor must not do.
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& data, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  // Closing first brings out errors from the last flush. chmod sets the mode exactly, where
  // creation alone would apply the umask and leave an existing file's mode unchanged.
  if (!out || ::chmod(path.c_str(), mode) != 0) throw std::runtime_error("cannot write " + path);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so one whose target is gone still counts.
  return ::lstat(path.c_str(), &st) == 0;
}

bool sparse(const std::string& path, off_t size) {
  fs::create_directories(fs::path(path).parent_path());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  return fd && ::ftruncate(fd.get(), size) == 0;
}

std::map<std::string, FileState> snapshot(const std::string& root) {
  std::map<std::string, FileState> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    struct stat st {};
    // Folders are left out, so an empty folder added or removed does not show in the comparison.
    if (::lstat(e.path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    int64_t ns = fs::last_write_time(e.path()).time_since_epoch().count();
    out[fs::relative(e.path(), root).string()] =
        FileState{slurp(e.path().string()), ns, static_cast<unsigned>(st.st_mode & 07777)};
  }
  return out;
}

void ageFiles(const std::string& root) {
  // Taken once before the loop, so that all files get the same time, 400 days back.
  auto past = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) fs::last_write_time(e.path(), past);
  }
}

}  // namespace tw::testing
