// How written files reach the disk and take their names: the calls whose order decides what a
// power cut leaves behind, in one place so that a test can record their order.
//
// A file renamed into place before its bytes reached the disk can keep its name and size after
// a power cut with other bytes (zero-filled on several file systems); a name written before the
// folder entries it relies on can name files that are gone. So: flush a file, then rename it;
// flush the folder that received it before writing what names it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tw {

enum class Flush {
  // What was written reaches the disk before anything written after it (macOS: F_BARRIERFSYNC,
  // which orders the writes without waiting for the drive's cache).
  ordered,
  // Everything written is on stable storage when the call returns (macOS: F_FULLFSYNC).
  durable,
};

// Flushes the open file (or folder) as asked: 0, or -1 and errno. On Linux fsync, which is
// durable; on macOS the fcntl named above, and fsync where the file system refuses it.
// Platform-specific (disk_flush_linux.cpp, disk_flush_mac.cpp).
int flushToDisk(int fd, Flush how);

// Asks the system to start writing the given range of the file to the disk now, without waiting
// for it, so that a later flush finds less to wait for (Linux: sync_file_range; nothing on
// macOS, whose ordered flush does not wait for the drive anyway). Failures are ignored.
void startWriteback(int fd, int64_t offset, int64_t length);

// The calls with the system's signatures (0, or -1 and errno). `path` names the open file in
// `flush` for whoever records the calls; the system's own ignore it. `writeback` is
// startWriteback's: it only makes a later flush shorter, and orders nothing.
struct DiskCalls {
  std::function<int(int fd, const std::string& path, Flush how)> flush;
  std::function<int(const char* from, const char* to)> rename;
  std::function<void(int fd, int64_t offset, int64_t length)> writeback;
  static const DiskCalls& system();
};

// Opens the folder and flushes its entries through `calls`: 0, or the errno of the failure.
int flushFolder(const std::string& folder, Flush how, const DiskCalls& calls = DiskCalls::system());

}  // namespace tw
