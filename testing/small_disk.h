// A small tmpfs mounted on a folder for the length of a test, to fill a disk on purpose (or to
// have one that cannot be written).
// Mounting needs root (CI runs as root); elsewhere ok() is false and why() says so, for
// GTEST_SKIP. The mount is detached at destruction even while files on it are still open.
#pragma once

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace tw::testing {

class SmallDisk {
 public:
  // `readOnly`: an empty disk on which nothing can be written.
  SmallDisk(const std::string& dir, const std::string& size, bool readOnly = false) : dir_(dir) {
    std::filesystem::create_directories(dir);
    if (::geteuid() != 0) {
      why_ = "a small disk needs root to mount a tmpfs";
      return;
    }
    const std::string opts = "size=" + size + ",mode=0755";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, opts.c_str()) != 0) {
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Bytes still free on the disk.
  int64_t freeBytes() const {
    struct statvfs v {};
    if (::statvfs(dir_.c_str(), &v) != 0) return -1;
    return static_cast<int64_t>(v.f_bavail) * static_cast<int64_t>(v.f_frsize);
  }

 private:
  std::string dir_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace tw::testing
