// A progress line on standard error while files are hashed or copied, drawn only when standard
// error is a terminal. Workers call add() from any thread; a drawing thread of its own redraws
// the line ten times a second and wipes it when the object is destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

namespace tw {

class ProgressBar {
 public:
  // `enabled` false makes every call a no-op (no thread is started).
  ProgressBar(std::string verb, int64_t totalFiles, int64_t totalBytes, bool enabled);
  ~ProgressBar();
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void addBytes(int64_t n) { bytes_.fetch_add(n, std::memory_order_relaxed); }
  void fileDone() { files_.fetch_add(1, std::memory_order_relaxed); }

  // True when standard error is a terminal.
  static bool stderrIsTerminal();

  // The line drawn for the given counts (without the carriage return); fits in 80 columns.
  static std::string line(const std::string& verb, int64_t files, int64_t totalFiles, int64_t bytes,
                          int64_t totalBytes);

 private:
  void run();

  const std::string verb_;
  const int64_t totalFiles_;
  const int64_t totalBytes_;
  std::atomic<int64_t> files_{0};
  std::atomic<int64_t> bytes_{0};
  std::mutex stopMu_;  // guards stop_
  std::condition_variable stopCv_;
  bool stop_ = false;
  std::thread drawer_;
};

}  // namespace tw
