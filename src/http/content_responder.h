// The content responder: answers a GET or HEAD of one entity (an open file or a page in memory)
// from a readable source, its name and its entity tag, with the conditions of If-Match,
// If-None-Match and If-Range, single and multiple byte ranges, and the content type. A pure
// function of its inputs apart from reading the source; callable from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/answer.h"

namespace tw {

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};

enum class RangeResult { ok, invalid, noOverlap };

// Parses a Range value ("bytes=0-99,-20") for content of `size` bytes into `out`. `invalid`
// for a malformed value, `noOverlap` when no range overlaps the content. A suffix of zero
// bytes overlaps nothing, nor does any range of empty content.
RangeResult parseRange(std::string_view value, int64_t size, std::vector<ByteRange>& out);

// Whether two of the ranges share a byte (ranges that only touch do not).
bool overlapping(std::vector<ByteRange> ranges);

// More ranges than this in one request, or overlapping ones, are answered with the whole
// content (200): a request cannot make the answer larger than the content plus a few heads.
inline constexpr size_t maxRanges = 8;

// Reads one entity tag ("x", W/"x") at the start of `s` after optional white space; returns
// it and the rest, or an empty tag when `s` does not begin with one.
std::pair<std::string_view, std::string_view> scanETag(std::string_view s);
bool etagStrongMatch(std::string_view a, std::string_view b);
bool etagWeakMatch(std::string_view a, std::string_view b);

// Completes `a`, which carries the headers set so far (ETag, Cache-Control, perhaps
// Content-Type), as the answer to `req` for the content of `src`. `name` serves only to guess
// the content type when none is set. For HEAD the body is left out; Content-Length stays.
void serveContent(const Request& req, std::string_view name, std::shared_ptr<const Source> src, Answer& a);

}  // namespace tw
