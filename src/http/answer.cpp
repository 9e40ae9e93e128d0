/*
 * Reads content through one interface, from memory or from an open file, and keeps an answer's
 * body, source and Content-Length in step. A prefix read loops over positioned reads, so no call
 * depends on a file position left by another. Error answers are built on the plain text form,
 * which replaces body and source together.
 */
#include "http/answer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tw {

namespace http = boost::beast::http;

Source::Source(OpenFile file) : file_(std::move(file)) {}

// The size is taken before `bytes` is moved away, because file_ is declared first and so
// initialized first.
Source::Source(std::shared_ptr<const std::string> bytes)
    : file_{UniqueFd(), bytes ? static_cast<int64_t>(bytes->size()) : 0}, bytes_(std::move(bytes)) {}

int64_t Source::readAt(int64_t offset, char* out, size_t n) const {
  if (offset < 0) return -1;
  if (bytes_) {
    if (offset >= file_.size) return 0;
    size_t k = std::min<size_t>(n, static_cast<size_t>(file_.size - offset));
    std::memcpy(out, bytes_->data() + offset, k);
    return static_cast<int64_t>(k);
  }
  for (;;) {
    ssize_t r = ::pread(file_.fd.get(), out, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    return r;
  }
}

bool Source::readPrefix(size_t limit, std::string& out) const {
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    // One read may return less than asked, so the next resumes at `got`: with a limit of 512 and a
    // first read of 300, the second asks for 212 bytes at 300.
    int64_t n = readAt(static_cast<int64_t>(got), out.data() + got, limit - got);
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
}

int64_t Answer::bodySize() const {
  int64_t n = 0;
  for (const Piece& p : body) n += p.size();
  return n;
}

void Answer::setText(std::string text) {
  headers.set(http::field::content_length, std::to_string(text.size()));
  body.clear();
  source.reset();
  Piece p;
  p.text = std::move(text);
  body.push_back(std::move(p));
}

void setError(Answer& a, unsigned status, std::string_view message) {
  a.status = status;
  a.headers.erase(http::field::content_length);
  a.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  a.headers.set("X-Content-Type-Options", "nosniff");
  std::string body(message);
  body += '\n';
  a.setText(std::move(body));
}

}  // namespace tw
