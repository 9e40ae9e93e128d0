// The content responder as a pure function: no socket, an in-memory or file source.
#include "http/content_responder.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

namespace tw {
namespace {

namespace http = boost::beast::http;

Request req(const std::string& method, std::vector<std::pair<http::field, std::string>> fields = {}) {
  Request r;
  r.method_string(method);
  r.target("/x");
  for (auto& [f, v] : fields) r.set(f, v);
  return r;
}

// Sets two headers as a caller would and leaves Content-Type out, so the type has to come from the
// name or the bytes. Conditions in the tests are judged against the tag "abc".
Answer respond(const Request& r, const std::string& data, const std::string& name = "a.bin") {
  Answer a;
  a.headers.set(http::field::etag, "\"abc\"");
  a.headers.set(http::field::cache_control, "no-cache");
  serveContent(r, name, std::make_shared<const Source>(std::make_shared<const std::string>(data)), a);
  return a;
}

// Joins the pieces in body order. One readAt per stretch is enough because an in-memory source
// returns all the bytes asked for within its size; a shorter count means a piece reaches past the
// content.
std::string render(const Answer& a) {
  std::string out;
  for (const Piece& p : a.body) {
    if (!p.fromSource) {
      out += p.text;
    } else {
      std::string chunk(static_cast<size_t>(p.length), '\0');
      EXPECT_EQ(a.source->readAt(p.offset, chunk.data(), chunk.size()), p.length);
      out += chunk;
    }
  }
  return out;
}

// Expected ranges are start and length, not first and last: 8-30 of 10 bytes is {8, 2}. The two
// rows with the largest numbers sit on either side of the 63-bit limit: one parses and lies
// outside the content, the other does not parse.
TEST(ParseRange, Table) {
  struct Case {
    const char* value;
    int64_t size;
    RangeResult result;
    std::vector<std::pair<int64_t, int64_t>> ranges;
  } cases[] = {
      {"bytes=0-0", 10, RangeResult::ok, {{0, 1}}},
      {"bytes=0-", 10, RangeResult::ok, {{0, 10}}},
      {"bytes=-3", 10, RangeResult::ok, {{7, 3}}},
      {"bytes=-30", 10, RangeResult::ok, {{0, 10}}},
      {"bytes=8-30", 10, RangeResult::ok, {{8, 2}}},
      {"bytes=1-2,,4-5", 10, RangeResult::ok, {{1, 2}, {4, 2}}},
      {"bytes=10-,1-2", 10, RangeResult::ok, {{1, 2}}},
      {"bytes=10-", 10, RangeResult::noOverlap, {}},
      {"bytes=-0", 10, RangeResult::noOverlap, {}},
      {"bytes=0-0", 0, RangeResult::noOverlap, {}},
      {"bytes=-3", 0, RangeResult::noOverlap, {}},
      {"bytes=", 10, RangeResult::ok, {}},
      {"bytes=1", 10, RangeResult::invalid, {}},
      {"bytes=-", 10, RangeResult::invalid, {}},
      {"bytes=3-2", 10, RangeResult::invalid, {}},
      {"bytes=a-2", 10, RangeResult::invalid, {}},
      {"bytes=-9223372036854775808", 10, RangeResult::invalid, {}},
      {"bytes=9223372036854775807-9223372036854775807", 10, RangeResult::noOverlap, {}},
      {"Bytes=0-1", 10, RangeResult::invalid, {}},
  };
  for (const auto& c : cases) {
    std::vector<ByteRange> out;
    EXPECT_EQ(parseRange(c.value, c.size, out), c.result) << c.value;
    std::vector<std::pair<int64_t, int64_t>> got;
    for (auto& r : out) got.emplace_back(r.start, r.length);
    // On `invalid` the output may hold ranges parsed before the malformed element, so it is
    // compared for `ok` only.
    if (c.result == RangeResult::ok) {
      EXPECT_EQ(got, c.ranges) << c.value;
    }
  }
}

TEST(ScanETag, Forms) {
  EXPECT_EQ(scanETag(" \"a\" , x").first, "\"a\"");
  EXPECT_EQ(scanETag("W/\"a\"").first, "W/\"a\"");
  EXPECT_EQ(scanETag("\"a").first, "");
  EXPECT_EQ(scanETag("a").first, "");
  EXPECT_EQ(scanETag("\"a b\"").first, "");
  EXPECT_TRUE(etagWeakMatch("W/\"a\"", "\"a\""));
  EXPECT_FALSE(etagStrongMatch("W/\"a\"", "W/\"a\""));
}

TEST(ServeContent, WholeRangesAndConditions) {
  const std::string data = "0123456789";
  Answer a = respond(req("GET"), data, "a.txt");
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(a.headers[http::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(a.headers[http::field::content_length], "10");
  EXPECT_EQ(render(a), data);

  // HEAD goes through the same range logic: the length is 3 although no body is left.
  a = respond(req("HEAD", {{http::field::range, "bytes=2-4"}}), data);
  EXPECT_EQ(a.status, 206u);
  EXPECT_EQ(a.headers[http::field::content_range], "bytes 2-4/10");
  EXPECT_EQ(a.headers[http::field::content_length], "3");
  EXPECT_TRUE(a.body.empty());

  a = respond(req("GET", {{http::field::range, "bytes=0-0,-1"}}), data);
  EXPECT_EQ(a.status, 206u);
  std::string body = render(a);
  // The boundary is random, so the length is checked against the rendered body, heads and
  // delimiters included, and not against a constant.
  EXPECT_EQ(a.headers[http::field::content_length], std::to_string(body.size()));
  // -1 of 10 bytes is byte 9; the line break after it belongs to the closing delimiter.
  EXPECT_NE(body.find("Content-Range: bytes 9-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n9\r\n"),
            std::string::npos);

  a = respond(req("GET", {{http::field::if_none_match, "W/\"abc\""}}), data);
  EXPECT_EQ(a.status, 304u);
  EXPECT_TRUE(a.body.empty());
  EXPECT_EQ(a.headers[http::field::etag], "\"abc\"");
  EXPECT_EQ(a.headers.count(http::field::content_type), 0u);

  a = respond(req("GET", {{http::field::if_match, "\"x\", \"abc\""}}), data);
  EXPECT_EQ(a.status, 200u);
  // Both conditions fail here; 412 shows that If-Match is decided first.
  a = respond(req("GET", {{http::field::if_match, "\"x\""}, {http::field::if_none_match, "\"abc\""}}), data);
  EXPECT_EQ(a.status, 412u);

  a = respond(req("GET", {{http::field::range, "bytes=20-"}}), data);
  EXPECT_EQ(a.status, 416u);
  EXPECT_EQ(a.headers[http::field::content_range], "bytes */10");
  EXPECT_EQ(a.headers[http::field::etag], "\"abc\"");
  EXPECT_EQ(a.headers[http::field::cache_control], "no-cache");
  EXPECT_EQ(render(a), "invalid range: failed to overlap\n");

  // Any range of empty content is ignored, a suffix too.
  for (const char* range : {"bytes=0-0", "bytes=-3"}) {
    // 0-0 starts at the end and -3 shrinks to nothing, so both take the noOverlap route that empty
    // content turns into a plain 200.
    a = respond(req("GET", {{http::field::range, range}}), "");
    EXPECT_EQ(a.status, 200u) << range;
    EXPECT_EQ(a.headers.count(http::field::content_range), 0u) << range;
    EXPECT_EQ(a.headers[http::field::content_length], "0") << range;
  }

  // Without an extension the type comes from sniffing the start; one range, here all 10 bytes,
  // keeps that type in the header.
  a = respond(req("GET", {{http::field::range, "bytes=0-9"}}), "\x89PNG\r\n\x1A\n..", "noext");
  EXPECT_EQ(a.headers[http::field::content_type], "image/png");
}

TEST(ServeContent, FileClosesWhenTheAnswerGoes) {
  // The source owns the reading end of a pipe; the writing end sees an error once it closes.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd writer(ends[1]);
  // poll reports POLLERR on a pipe's writing end once no reader is left; the zero timeout makes it
  // a check, not a wait.
  const auto readerGone = [&] {
    pollfd p{writer.get(), POLLOUT, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
  };
  {
    Answer a;
    a.headers.set(http::field::etag, "\"abc\"");
    // Size 0 keeps serveContent from reading the pipe, where pread would fail.
    serveContent(req("GET"), "x.txt", std::make_shared<const Source>(OpenFile{UniqueFd(ends[0]), 0}), a);
    EXPECT_FALSE(readerGone());
    // The move hands over the only reference, so the file must stay open when `a` is emptied and
    // close with `moved` at the end of the block.
    Answer moved = std::move(a);
    EXPECT_FALSE(readerGone());
  }
  EXPECT_TRUE(readerGone());
}

}  // namespace
}  // namespace tw
