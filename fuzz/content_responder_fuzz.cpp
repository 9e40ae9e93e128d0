// The Range and conditional headers on any values. The input is text: a first line
// "METHOD SIZE NAME" (the request's method, the content's size and name), then header lines
// "Name: value"; a line "ETag: value" gives the entity's tag instead (default "abc" quoted).
// Contents up to 64 KiB are real bytes in memory; larger ones are a source that only has a
// size, so that answers for big files are checked without reading them.
// Besides not crashing: every range parsed and every stretch of body lies inside the
// content, Content-Length is the body's size, and the status is one the responder gives.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "http/content_responder.h"

namespace {

namespace http = boost::beast::http;

constexpr int64_t maxMemorySize = 65536;
constexpr int64_t maxSize = int64_t{1} << 40;  // far beyond any file the launcher serves

std::string_view nextLine(std::string_view& rest) {
  size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string_view nextWord(std::string_view& rest) {
  size_t sp = rest.find(' ');
  std::string_view word = rest.substr(0, sp);
  rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
  return word;
}

int64_t sizeOf(std::string_view digits) {
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 10;
    v = v * 10 + static_cast<uint64_t>(c - '0');
    if (v > static_cast<uint64_t>(maxSize)) return maxSize;
  }
  return static_cast<int64_t>(v);
}

void checkRanges(std::string_view value, int64_t size) {
  std::vector<tw::ByteRange> ranges;
  tw::RangeResult r = tw::parseRange(value, size, ranges);
  if (r != tw::RangeResult::ok) {
    FUZZ_CHECK(ranges.empty() || r == tw::RangeResult::invalid, "ranges beside noOverlap");
    return;
  }
  for (const tw::ByteRange& b : ranges) {
    FUZZ_CHECK(b.start >= 0 && b.length > 0 && b.start <= size - b.length, "range outside the content");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t length) {
  std::string_view rest(reinterpret_cast<const char*>(data), length);
  std::string_view first = nextLine(rest);
  const std::string method(nextWord(first));
  const int64_t size = sizeOf(nextWord(first));
  const std::string name(first);

  tw::Request req;
  req.method_string(method.empty() ? "GET" : method);
  req.target("/x");
  std::string etag = "\"abc\"";
  while (!rest.empty()) {
    std::string_view line = nextLine(rest);
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) continue;
    std::string_view field = line.substr(0, colon), value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (http::string_to_field(field) == http::field::etag) {
      etag = value;
      continue;
    }
    req.insert(field, value);
    if (http::string_to_field(field) == http::field::range) {
      checkRanges(value, size);
      checkRanges(value, 0);
      checkRanges(value, std::numeric_limits<int64_t>::max());
    }
  }

  std::shared_ptr<const tw::Source> src;
  if (size <= maxMemorySize) {
    auto bytes = std::make_shared<std::string>(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<char>(i % 251);
    src = std::make_shared<const tw::Source>(std::shared_ptr<const std::string>(std::move(bytes)));
  } else {
    src = std::make_shared<const tw::Source>(tw::OpenFile{tw::UniqueFd(), size});
  }

  tw::Answer a;
  a.headers.set(http::field::etag, etag);
  a.headers.set(http::field::cache_control, "no-cache");
  tw::serveContent(req, name, src, a);

  const unsigned s = a.status;
  FUZZ_CHECK(s == 200 || s == 206 || s == 304 || s == 412 || s == 416 || s == 500, "unexpected status");
  if (s == 416 && a.headers.count(http::field::content_range)) {
    FUZZ_CHECK(a.headers[http::field::content_range] == "bytes */" + std::to_string(size), "416 Content-Range");
  }
  if (s != 200 && s != 206) return 0;
  if (req.method_string() == "HEAD") {
    FUZZ_CHECK(a.body.empty(), "a body for HEAD");
    return 0;
  }
  FUZZ_CHECK(a.headers[http::field::content_length] == std::to_string(a.bodySize()), "Content-Length");
  int64_t fromSource = 0;
  std::string chunk;
  for (const tw::Piece& p : a.body) {
    if (!p.fromSource) continue;
    FUZZ_CHECK(a.source != nullptr, "a piece without a source");
    FUZZ_CHECK(p.offset >= 0 && p.length > 0 && p.offset <= size - p.length, "piece outside the content");
    fromSource += p.length;
    if (size <= maxMemorySize) {
      chunk.resize(static_cast<size_t>(p.length));
      FUZZ_CHECK(a.source->readAt(p.offset, chunk.data(), chunk.size()) == p.length, "short read");
    }
  }
  FUZZ_CHECK(s == 206 || fromSource == size, "200 without the whole content");
  if (s == 206 && a.headers.count(http::field::content_range)) {
    FUZZ_CHECK(a.body.size() == 1, "Content-Range on a multipart answer");
    const tw::Piece& p = a.body[0];
    FUZZ_CHECK(a.headers[http::field::content_range] == "bytes " + std::to_string(p.offset) + "-" +
                                                          std::to_string(p.offset + p.length - 1) + "/" +
                                                          std::to_string(size),
               "Content-Range differs from the piece");
  }
  return 0;
}
