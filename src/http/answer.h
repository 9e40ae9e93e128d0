// What the request handler gives back to the server: a status, the header fields and a body
// made of pieces (literal text, or stretches of one source: an open file or a shared page).
// The server adds only `Date` and `Connection`; everything else on the wire is decided here,
// `Content-Length` included.
//
// An answer owns its source. A source's file is closed exactly once, when the last reference
// to the source goes away: after the server has written the body, or failed to.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace tw {

// A request as parsed by the server: start line and header fields; any body was read and
// dropped.
using Request = boost::beast::http::request_header<>;

// Where an answer's body comes from. Immutable after construction; readAt may be called from
// one thread at a time (the connection's).
class Source {
 public:
  // An open, readable file; the source owns it and closes it when it goes.
  explicit Source(OpenFile file);
  // A shared in-memory page; it is never changed.
  explicit Source(std::shared_ptr<const std::string> bytes);

  int fd() const { return file_.fd.get(); }  // -1 for an in-memory page
  int64_t size() const { return file_.size; }
  const std::string* bytes() const { return bytes_.get(); }

  // Reads up to n bytes at `offset`; returns the count (0 at the end) or -1 on failure.
  int64_t readAt(int64_t offset, char* out, size_t n) const;
  // Reads at most `limit` bytes from the start into `out` (fewer at the end); false on a
  // read error.
  bool readPrefix(size_t limit, std::string& out) const;

 private:
  OpenFile file_;
  std::shared_ptr<const std::string> bytes_;
};

// One stretch of body: `text` when `fromSource` is false, else `length` bytes of the source
// from `offset`.
struct Piece {
  std::string text;
  int64_t offset = 0;
  int64_t length = 0;
  bool fromSource = false;

  int64_t size() const { return fromSource ? length : static_cast<int64_t>(text.size()); }
};

struct Answer {
  unsigned status = 200;
  boost::beast::http::fields headers;
  std::vector<Piece> body;
  std::shared_ptr<const Source> source;  // referenced by the pieces with fromSource
  bool closeAfter = false;               // the server closes the connection after this answer

  int64_t bodySize() const;
  void setText(std::string text);  // the body becomes `text`, Content-Length its size
};

// The error form: `status`, Content-Type text/plain; charset=utf-8, nosniff, no earlier
// Content-Length, and `message` plus a newline as the body. Other headers already set stay.
void setError(Answer& a, unsigned status, std::string_view message);

}  // namespace tw
