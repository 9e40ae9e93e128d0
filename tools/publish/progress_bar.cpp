/*
 * Shows counts that worker threads add to atomics, drawn by a thread that sleeps on a condition
 * variable between redraws. The destructor sets stop_ under the mutex, wakes that thread and joins
 * it, so the line is wiped before the object goes away. The counters are read relaxed, so a drawn
 * line may pair a new byte count with an older file count.
 */
#include "tools/publish/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace tw {

ProgressBar::ProgressBar(std::string verb, int64_t totalFiles, int64_t totalBytes, bool enabled)
    : verb_(std::move(verb)), totalFiles_(totalFiles), totalBytes_(totalBytes) {
  if (enabled) drawer_ = std::thread([this] { run(); });
}

ProgressBar::~ProgressBar() {
  if (!drawer_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(stopMu_);
    stop_ = true;
  }
  stopCv_.notify_all();
  drawer_.join();
}

bool ProgressBar::stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

std::string ProgressBar::line(const std::string& verb, int64_t files, int64_t totalFiles, int64_t bytes,
                              int64_t totalBytes) {
  constexpr int width = 24;
  // Bytes drive the bar; with no bytes to count, files do, and with neither it shows full.
  double frac = totalBytes > 0 ? static_cast<double>(bytes) / static_cast<double>(totalBytes)
                               : (totalFiles > 0 ? static_cast<double>(files) / static_cast<double>(totalFiles) : 1.0);
  frac = std::clamp(frac, 0.0, 1.0);
  // Rounds down: 0.5 gives 12 of 24 cells, and the bar fills only at 1.0.
  int filled = static_cast<int>(frac * width);
  std::string bar(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(width - filled), '-');
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s [%s] %3d%%  %lld/%lld files  %.1f/%.1f MB", verb.c_str(), bar.c_str(),
                static_cast<int>(frac * 100), static_cast<long long>(files), static_cast<long long>(totalFiles),
                static_cast<double>(bytes) / 1e6, static_cast<double>(totalBytes) / 1e6);
  return buf;
}

void ProgressBar::run() {
  std::unique_lock<std::mutex> lock(stopMu_);
  for (;;) {
    // False means that 100 ms passed without a stop, so redraw.
    bool stopping = stopCv_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stop_; });
    if (stopping) break;
    // Drawing writes to the terminal: do it without holding the lock.
    lock.unlock();
    std::string text = "\r" + line(verb_, files_.load(std::memory_order_relaxed), totalFiles_,
                                   bytes_.load(std::memory_order_relaxed), totalBytes_) + "\033[K";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
    lock.lock();
  }
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
}

}  // namespace tw
