/*
 * Turns a request and a source into a status, headers and a list of body pieces. serveContent
 * settles the conditional headers first, then the content type, then the ranges, and each stage
 * may finish the answer early. Conditions are compared with the ETag already in the answer's
 * headers, so the caller must set it before the call. Pieces only name stretches of the source;
 * content is read here for sniffing alone, and the answer takes over the source once the body is
 * laid out.
 */
#include "http/content_responder.h"

#include <algorithm>
#include <limits>
#include <random>
#include <span>

#include "base/hex.h"
#include "base/text.h"
#include "http/mime_types.h"

namespace tw {

namespace http = boost::beast::http;

namespace {

// HTTP's optional white space around a field value or a list element.
std::string_view trimSpace(std::string_view s) { return trim(s, " \t"); }

// A non-negative decimal integer made of digits only; false when empty or beyond 63 bits.
bool parseCount(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    int d = c - '0';
    // Tests before multiplying, so v never overflows: at v = 922337203685477580 the digit 7 still
    // fits and gives the largest value, while 8 is refused.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// serveContent acts on `no` alone; `none` lets ifNoneMatch invert a real result without turning an
// absent header into a refusal.
enum class Cond { none, yes, no };

// Walks a list of entity tags ("*" or tags separated by commas): none without the header or
// with an empty one, yes when "*" or a tag matches, no otherwise.
template <class Match>
Cond anyTagMatches(const Request& req, http::field field, Match match) {
  auto it = req.find(field);
  if (it == req.end()) return Cond::none;
  std::string_view v = it->value();
  if (v.empty()) return Cond::none;
  for (;;) {
    v = trimSpace(v);
    if (v.empty()) break;
    if (v.front() == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (v.front() == '*') return Cond::yes;
    auto [tag, rest] = scanETag(v);
    // A malformed tag ends the walk, so tags after it are never compared and the result is `no`.
    if (tag.empty()) break;
    if (match(tag)) return Cond::yes;
    v = rest;
  }
  return Cond::no;
}

Cond ifMatch(const Request& req, std::string_view etag) {
  return anyTagMatches(req, http::field::if_match, [&](std::string_view tag) { return etagStrongMatch(tag, etag); });
}

// yes: no tag matched (serve); no: a tag matched weakly (not modified).
Cond ifNoneMatch(const Request& req, std::string_view etag) {
  Cond c = anyTagMatches(req, http::field::if_none_match,
                         [&](std::string_view tag) { return etagWeakMatch(tag, etag); });
  return c == Cond::none ? c : c == Cond::yes ? Cond::no : Cond::yes;
}

// Whether a Range header may be honoured: yes without If-Range or with a strongly equal
// tag; a date or anything else disables the range.
bool rangeAllowed(const Request& req, std::string_view etag) {
  auto it = req.find(http::field::if_range);
  if (it == req.end() || it->value().empty()) return true;
  auto [tag, rest] = scanETag(it->value());
  return !tag.empty() && etagStrongMatch(tag, etag);
}

// The last position is inclusive: start 7 and length 3 of 10 bytes give "bytes 7-9/10".
std::string contentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" + std::to_string(size);
}

std::string newBoundary() {
  // One generator per thread needs no lock when answers are built concurrently.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  uint8_t raw[30];
  for (size_t i = 0; i < sizeof raw; i += 8) {
    uint64_t x = gen();
    // Four draws fill the 30 bytes; the second bound stops the last draw after 6 of its 8 bytes.
    for (size_t k = 0; k < 8 && i + k < sizeof raw; ++k) raw[i + k] = static_cast<uint8_t>(x >> (8 * k));
  }
  return toHex(std::span<const uint8_t>(raw, sizeof raw));
}

// Reads up to 512 bytes from the start of the source for sniffing; false on a read error.
bool readHead(const Source& src, std::string& out) {
  return src.readPrefix(static_cast<size_t>(std::min<int64_t>(512, src.size())), out);
}

}  // namespace

std::pair<std::string_view, std::string_view> scanETag(std::string_view s) {
  s = trimSpace(s);
  size_t start = 0;
  // The weak prefix is skipped for the check but stays in the returned tag, which the strong and
  // weak comparisons rely on.
  if (s.substr(0, 2) == "W/") start = 2;
  if (s.size() - start < 2 || s[start] != '"') return {};
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80) continue;
    if (c == '"') return {s.substr(0, i + 1), s.substr(i + 1)};
    return {};
  }
  return {};
}

// Equality makes testing one side enough: a leading quote rules out weak tags and the empty one.
bool etagStrongMatch(std::string_view a, std::string_view b) { return a == b && !a.empty() && a.front() == '"'; }

bool etagWeakMatch(std::string_view a, std::string_view b) {
  if (a.substr(0, 2) == "W/") a.remove_prefix(2);
  if (b.substr(0, 2) == "W/") b.remove_prefix(2);
  return a == b;
}

// Takes a copy, since sorting must not change the order in which the parts are sent. Once sorted
// by start, comparing neighbours is enough: a range that reaches a later one also reaches the one
// between.
bool overlapping(std::vector<ByteRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& x, const ByteRange& y) { return x.start < y.start; });
  for (size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].start + ranges[i - 1].length) return true;
  }
  return false;
}

RangeResult parseRange(std::string_view value, int64_t size, std::vector<ByteRange>& out) {
  out.clear();
  constexpr std::string_view unit = "bytes=";
  if (value.substr(0, unit.size()) != unit) return RangeResult::invalid;
  value.remove_prefix(unit.size());
  bool noOverlap = false;
  while (true) {
    size_t comma = value.find(',');
    std::string_view rangeText = trimSpace(value.substr(0, comma));
    if (!rangeText.empty()) {
      size_t dash = rangeText.find('-');
      if (dash == std::string_view::npos) return RangeResult::invalid;
      std::string_view first = trimSpace(rangeText.substr(0, dash));
      std::string_view last = trimSpace(rangeText.substr(dash + 1));
      ByteRange r;
      if (first.empty()) {
        int64_t n = 0;
        if (!parseCount(last, n)) return RangeResult::invalid;
        // A suffix longer than the content means all of it: -30 of 10 bytes starts at 0, -3 at 7.
        if (n > size) n = size;
        if (n == 0) {  // a suffix of zero bytes, or any suffix of empty content
          noOverlap = true;
        } else {
          r.start = size - n;
          r.length = n;
          out.push_back(r);
        }
      } else {
        int64_t a = 0;
        if (!parseCount(first, a)) return RangeResult::invalid;
        if (last.empty()) {
          if (a >= size) {
            noOverlap = true;
          } else {
            r.start = a;
            r.length = size - a;
            out.push_back(r);
          }
        } else {
          int64_t b = 0;
          // The order check comes before the size check, so 30-20 is invalid for 10 bytes rather
          // than merely outside.
          if (!parseCount(last, b) || a > b) return RangeResult::invalid;
          if (a >= size) {
            noOverlap = true;
          } else {
            // 8-30 of 10 bytes becomes 8-9, length 2; a < size keeps the length at least 1.
            if (b >= size) b = size - 1;
            r.start = a;
            r.length = b - a + 1;
            out.push_back(r);
          }
        }
      }
    }
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  // One usable range outweighs those outside the content. A value with only empty elements, such
  // as "bytes=", is ok with no ranges, which serveContent answers with the whole.
  if (noOverlap && out.empty()) return RangeResult::noOverlap;
  return RangeResult::ok;
}

void serveContent(const Request& req, std::string_view name, std::shared_ptr<const Source> src, Answer& a) {
  const bool head = req.method_string() == "HEAD";
  const std::string etag(a.headers[http::field::etag]);
  const int64_t size = src->size();

  // If-Match goes first, so a request failing both conditions gets 412, not 304.
  if (ifMatch(req, etag) == Cond::no) {
    a.status = 412;
    a.headers.set(http::field::content_length, "0");
    return;
  }
  if (ifNoneMatch(req, etag) == Cond::no) {
    a.status = 304;
    a.headers.erase(http::field::content_type);
    a.headers.erase(http::field::content_length);
    return;
  }

  // A copy, because a multipart answer replaces the header while each part still needs this type.
  std::string type(a.headers[http::field::content_type]);
  if (type.empty()) {
    type = extensionType(extensionOf(name));
    if (type.empty()) {
      std::string headBytes;
      if (!readHead(*src, headBytes)) {
        setError(a, 500, "read error");
        return;
      }
      type = sniffContentType(headBytes);
    }
    a.headers.set(http::field::content_type, type);
  }

  std::vector<ByteRange> ranges;
  auto rangeIt = req.find(http::field::range);
  if (rangeIt != req.end() && !rangeIt->value().empty() && rangeAllowed(req, etag)) {
    switch (parseRange(rangeIt->value(), size, ranges)) {
      case RangeResult::ok:
        break;
      case RangeResult::noOverlap:
        if (size == 0) break;  // a range on empty content is ignored
        // setError keeps this header, so the client still learns the size.
        a.headers.set(http::field::content_range, "bytes */" + std::to_string(size));
        setError(a, 416, "invalid range: failed to overlap");
        return;
      case RangeResult::invalid:
        setError(a, 416, "invalid range");
        return;
    }
    int64_t sum = 0;
    for (const ByteRange& r : ranges) {
      sum += r.length;  // each length is at most size, and there are few enough ranges
      if (sum > size) break;
    }
    if (sum > size) ranges.clear();  // more bytes than the whole: send the whole
    // The sum misses small overlaps: 0-2,1-3 of 10 bytes add up to 6 but share bytes 1 and 2.
    if (ranges.size() > maxRanges || overlapping(ranges)) ranges.clear();  // as common servers do
  }

  a.body.clear();
  // No ranges here covers a request without Range, an ignored one and a set dropped above.
  if (ranges.empty()) {
    a.status = 200;
    Piece p;
    p.fromSource = true;
    p.length = size;
    if (size > 0) a.body.push_back(p);
  } else if (ranges.size() == 1) {
    a.status = 206;
    a.headers.set(http::field::content_range, contentRange(ranges[0], size));
    Piece p;
    p.fromSource = true;
    p.offset = ranges[0].start;
    p.length = ranges[0].length;
    a.body.push_back(p);
  } else {
    a.status = 206;
    std::string boundary = newBoundary();
    a.headers.set(http::field::content_type, "multipart/byteranges; boundary=" + boundary);
    for (size_t i = 0; i < ranges.size(); ++i) {
      Piece head;
      // Every delimiter but the first opens with the line break that ends the previous part's
      // data.
      head.text = (i == 0 ? "--" : "\r\n--") + boundary + "\r\nContent-Range: " + contentRange(ranges[i], size) +
                  "\r\nContent-Type: " + type + "\r\n\r\n";
      a.body.push_back(std::move(head));
      Piece p;
      p.fromSource = true;
      p.offset = ranges[i].start;
      p.length = ranges[i].length;
      a.body.push_back(p);
    }
    Piece tail;
    tail.text = "\r\n--" + boundary + "--\r\n";
    a.body.push_back(std::move(tail));
  }
  a.headers.set(http::field::accept_ranges, "bytes");
  // The length counts text pieces and source stretches alike, and must be taken before HEAD
  // empties the body.
  a.headers.set(http::field::content_length, std::to_string(a.bodySize()));
  a.source = std::move(src);
  if (head) a.body.clear();
}

}  // namespace tw
