#include "app/run_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>

#include "base/file_util.h"

namespace tw {

namespace {

bool urlEnd(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' || c == '>' ||
         c == ')' || c == ',';
}

bool schemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Never destroyed: threads that the process does not wait for (the server's, a browser's wait)
// may still write a line while it exits.
std::unique_ptr<RunLog>& processLog() {
  static auto* log = new std::unique_ptr<RunLog>();
  return *log;
}

}  // namespace

std::string logText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t sep = text.find("://", i);
    // The scheme in front of "://", if any, is copied as it stands.
    if (sep == std::string_view::npos || sep == i || !schemeChar(text[sep - 1])) {
      const size_t upto = sep == std::string_view::npos ? text.size() : sep + 3;
      out.append(text.substr(i, upto - i));
      i = upto;
      continue;
    }
    out.append(text.substr(i, sep + 3 - i));
    size_t j = sep + 3;
    size_t end = j;
    // A colon at the end of a word ends the URL too: "URL: reason" is how errors read.
    while (end < text.size() && !urlEnd(text[end]) &&
           !(text[end] == ':' && (end + 1 == text.size() || text[end + 1] == ' ')))
      ++end;
    std::string_view url = text.substr(j, end - j);
    size_t hostEnd = url.find_first_of("/?#");
    std::string_view authority = url.substr(0, hostEnd);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.remove_prefix(at + 1);
    }
    if (size_t q = url.find_first_of("?#"); q != std::string_view::npos) url = url.substr(0, q);
    out.append(url);
    i = end;
  }
  std::string clean;
  clean.reserve(out.size());
  for (char c : out) {
    if (c == '\n') {
      clean += "\n  ";
    } else if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      clean += '?';
    } else {
      clean += c;
    }
  }
  return clean;
}

RunLog::RunLog(std::string path, size_t limit) : path_(std::move(path)), limit_(limit) {}

void RunLog::write(std::string_view text) {
  std::string line = timestamp() + " [" + std::to_string(::getpid()) + "] " + logText(text);
  if (line.size() > lineLimit - 1) {
    line.resize(lineLimit - 4);
    line += "...";
  }
  line += '\n';

  std::lock_guard<std::mutex> lock(mu_);
  // Open again when the file under the name is no longer ours: another process moved it away.
  struct stat named {}, held {};
  if (fd_ && (::stat(path_.c_str(), &named) != 0 || ::fstat(fd_.get(), &held) != 0 || named.st_ino != held.st_ino ||
              named.st_dev != held.st_dev))
    fd_.reset();
  if (!fd_) fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd_) return;
  if (::fstat(fd_.get(), &held) == 0 && held.st_size > 0 &&
      static_cast<size_t>(held.st_size) + line.size() > limit_) {
    (void)::rename(path_.c_str(), (path_ + ".1").c_str());
    fd_.reset(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd_) return;
  }
  writeAll(fd_.get(), line);
}

void openRunLog(const std::string& dataDir) {
  (void)makeDirs(dataDir);  // a failure only loses the log
  processLog() = std::make_unique<RunLog>(joinPath(dataDir, "tamblewick.log"));
}

void logLine(std::string_view text) {
  if (processLog()) processLog()->write(text);
}

}  // namespace tw
