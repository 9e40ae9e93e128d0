// Game file transfers that take up a part file left by a cut-off transfer, and that rebuild a
// large file from its older version with a chunk index: against servers that answer ranges
// well (nginx, and our own), and against ours answering them badly.
#include "update/file_transfer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "delta/chunk_index.h"
#include "testing/update_site.h"
#include "testing/update_world.h"

namespace tw {
namespace {

using namespace tw::testing;

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

UpdaterOptions quick() {
  UpdaterOptions o;
  o.firstCheck = std::chrono::milliseconds(0);
  return o;
}

// How our server answers a request with a Range header.
enum class RangeMode {
  good,        // 206 with the range asked for
  ignore,      // 200 with the whole file
  shifted,     // 206 whose bytes and Content-Range start one byte later
  wrongTotal,  // 206 claiming a file one byte larger than signed
  longer,      // 206 with one byte more than the range
  refuse,      // 416
};

struct Asked {
  int64_t first = 0, last = -1;
};
std::optional<Asked> rangeOf(const FaultRequest& r) {
  auto it = r.headers.find("range");
  if (it == r.headers.end() || it->second.rfind("bytes=", 0) != 0) return std::nullopt;
  const std::string v = it->second.substr(6);
  const size_t dash = v.find('-');
  Asked a;
  a.first = std::stoll(v.substr(0, dash));
  if (dash + 1 < v.size()) a.last = std::stoll(v.substr(dash + 1));
  return a;
}

FaultReply answerRange(const std::string& body, const FaultRequest& req, RangeMode mode) {
  auto asked = rangeOf(req);
  if (!asked || mode == RangeMode::ignore) return FaultServer::ok(body);
  if (mode == RangeMode::refuse) return FaultServer::status("416 Range Not Satisfiable");
  const int64_t size = static_cast<int64_t>(body.size());
  int64_t first = asked->first;
  int64_t last = asked->last < 0 ? size - 1 : asked->last;
  if (mode == RangeMode::shifted) ++first;
  FaultReply r = FaultServer::status("206 Partial Content",
                                     body.substr(static_cast<size_t>(first), static_cast<size_t>(last - first + 1)));
  if (mode == RangeMode::longer) r.body += 'x';
  const int64_t total = mode == RangeMode::wrongTotal ? size + 1 : size;
  r.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                            std::to_string(total)});
  return r;
}

// A site in memory whose game files answer ranges by `mode`.
FaultServer::Handler rangeSite(const SiteFiles& site, const std::map<std::string, RangeMode>& modes) {
  return [site, modes](const FaultRequest& r) {
    const std::string target = percentDecode(r.target);
    auto f = site.files.find(target);
    if (f == site.files.end() || target.rfind("/play/", 0) != 0) return site.handler()(r);
    if (auto o = site.overrides.find(target); o != site.overrides.end()) return o->second;
    auto m = modes.find(target);
    return answerRange(f->second, r, m == modes.end() ? RangeMode::good : m->second);
  };
}

// The requests for one target: their Range headers ("" for none).
std::vector<std::string> rangesAsked(const FaultServer& s, const std::string& target) {
  std::vector<std::string> out;
  for (const auto& r : s.requests()) {
    if (percentDecode(r.target) != target) continue;
    auto it = r.headers.find("range");
    out.push_back(it == r.headers.end() ? "" : it->second);
  }
  return out;
}

// Bytes that the ranges asked for cover (an open range counted to the file's end).
int64_t bytesAsked(const std::vector<std::string>& ranges, int64_t size) {
  int64_t n = 0;
  for (const auto& r : ranges) {
    if (r.empty()) return size;
    FaultRequest fake;
    fake.headers["range"] = r;
    auto a = rangeOf(fake);
    n += (a->last < 0 ? size - 1 : a->last) - a->first + 1;
  }
  return n;
}

TEST(ContentRangeHeader, OnlyItsExactForm) {
  struct Case {
    const char* value;
    std::optional<ContentRange> want;
  } cases[] = {
      {" bytes 0-9/10", ContentRange{0, 9, 10}},
      {"bytes 5-5/*", ContentRange{5, 5, -1}},
      {"BYTES 100-199/1000 ", ContentRange{100, 199, 1000}},
      {"bytes 9-0/10", std::nullopt},
      {"bytes 0-10/10", std::nullopt},
      {"bytes -5/10", std::nullopt},
      {"bytes 0-/10", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"items 0-9/10", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 0-9/10x", std::nullopt},
      {"bytes 0-9999999999999999999/99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseContentRange(c.value);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got) {
      EXPECT_EQ(got->first, c.want->first) << c.value;
      EXPECT_EQ(got->last, c.want->last) << c.value;
      EXPECT_EQ(got->complete, c.want->complete) << c.value;
    }
  }
}

// Version 1 of a pack (in the baseline) and version 2: a few kilobytes inserted near the start
// and a run of bytes changed in the middle.
struct Packs {
  std::string v1 = randomBytes(3 << 20, 11);
  std::string v2 = [this] {
    std::string s = v1;
    s.insert(9000, randomBytes(3000, 12));
    for (size_t i = 2 << 20; i < (2 << 20) + 64; ++i) s[i] = static_cast<char>(~s[i]);
    return s;
  }();
};

// A release of v2 whose pack entry names its chunk index (served at its place below the base).
SiteFiles deltaRelease(const UpdateWorld& w, const std::string& pack, bool withIndex = true) {
  GameFile index{"index.html", "<p>v2</p>"}, packFile{"pack.data", pack};
  std::vector<FileEntry> entries = {index.entry(), packFile.entry()};
  SiteFiles s;
  s.files["/play/index.html"] = index.data;
  s.files["/play/pack.data"] = pack;
  if (withIndex) {
    TempDir t;
    writeFile(t / "pack", pack);
    auto idx = indexFile(t / "pack");
    const std::string bytes = encodeChunkIndex(*idx);
    entries[1].D = ChunkIndexRef{sha256Hex(bytes), static_cast<int64_t>(bytes.size())};
    s.files["/" + chunkIndexPath(entries[1].H)] = bytes;
  }
  s.files["/updates/manifest.json"] = manifestJson(2, entries);
  s.files["/updates/manifest.json.sig"] = w.key.sign(s.files["/updates/manifest.json"]);
  return s;
}

TEST(Rebuild, FetchesOnlyTheChangedChunksAndFallsBackOnEveryBadAnswer) {
  const Packs packs;
  const int64_t size = static_cast<int64_t>(packs.v2.size());
  struct Case {
    const char* name;
    RangeMode mode;
    bool tamperIndex;
    bool wholeAfterRanges;  // the last request for the pack asks for no range
  } cases[] = {
      {"good", RangeMode::good, false, false},       {"ignored", RangeMode::ignore, false, false},
      {"shifted", RangeMode::shifted, false, true},  {"wrongTotal", RangeMode::wrongTotal, false, true},
      {"longer", RangeMode::longer, false, true},    {"refused", RangeMode::refuse, false, true},
      {"tamperedIndex", RangeMode::good, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w({{"index.html", "<p>v1</p>"}, {"pack.data", packs.v1}});
    SiteFiles site = deltaRelease(w, packs.v2);
    const std::string indexTarget = "/" + chunkIndexPath(sha256Hex(packs.v2));
    if (c.tamperIndex) site.files[indexTarget][40] ^= 1;
    FaultServer s(rangeSite(site, {{"/play/pack.data", c.mode}}));
    w.start({s.base()}, quick());
    auto r = w.up->Check(w.ctx);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(w.hasBlob(packs.v2));
    EXPECT_EQ(w.pendingVersion(), 2);
    EXPECT_TRUE(w.partFiles().empty());
    const auto asked = rangesAsked(s, "/play/pack.data");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(rangesAsked(s, indexTarget).size(), 1u);
    if (c.tamperIndex) {
      EXPECT_EQ(asked, std::vector<std::string>{""});  // the index is not used: one plain request
    } else if (c.mode == RangeMode::ignore) {
      EXPECT_EQ(asked.size(), 1u);  // the 200 answer to the first range was the whole file, taken
      EXPECT_NE(asked[0], "");
    } else if (c.wholeAfterRanges) {
      EXPECT_EQ(asked.back(), "");
      EXPECT_NE(asked.front(), "");
    } else {
      for (const auto& a : asked) EXPECT_NE(a, "");
      // The inserted 3000 bytes and the 64 changed ones cost a few chunks of the 3 MiB.
      EXPECT_LE(bytesAsked(asked, size), size / 6);
    }
  }
}

TEST(Rebuild, WithoutAnOlderCopyOrAnIndexTheFileComesWholeAsBefore) {
  const Packs packs;
  for (bool olderCopy : {false, true}) {
    SCOPED_TRACE(olderCopy);
    std::vector<GameFile> baseline = {{"index.html", "<p>v1</p>"}};
    if (olderCopy) baseline.push_back({"pack.data", packs.v1});
    UpdateWorld w(baseline);
    // With an older copy, a tree without indexes; without one, a tree with them.
    SiteFiles site = deltaRelease(w, packs.v2, !olderCopy);
    FaultServer s(rangeSite(site, {}));
    w.start({s.base()}, quick());
    ASSERT_TRUE(w.up->Check(w.ctx));
    EXPECT_TRUE(w.hasBlob(packs.v2));
    EXPECT_EQ(rangesAsked(s, "/play/pack.data"), std::vector<std::string>{""});
    EXPECT_TRUE(rangesAsked(s, "/" + chunkIndexPath(sha256Hex(packs.v2))).empty());
  }
}

// A transfer cut off keeps its part file across a failed check and a restart; the next check
// asks for the rest, and takes it only from an answer that fits.
TEST(Resume, TakesUpThePartFileAcrossARestart) {
  const std::string file = randomBytes(1 << 20, 21);
  const int64_t size = static_cast<int64_t>(file.size());
  const long long cut = 700 * 1024;
  struct Case {
    const char* name;
    RangeMode mode;
    std::vector<std::string> asked;  // the requests of the second check
  } cases[] = {
      {"good", RangeMode::good, {"bytes=716800-"}},
      {"ignored", RangeMode::ignore, {"bytes=716800-"}},
      {"shifted", RangeMode::shifted, {"bytes=716800-", ""}},
      {"wrongTotal", RangeMode::wrongTotal, {"bytes=716800-", ""}},
      {"longer", RangeMode::longer, {"bytes=716800-", ""}},
      {"refused", RangeMode::refuse, {"bytes=716800-", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"big.bin", file}});
    const std::string part = sha256Hex(file) + ".part";
    {
      FaultReply r = FaultServer::ok(file);
      r.cutAfter = cut;
      site.put("/play/big.bin", r);
      FaultServer s(site.handler());
      w.start({s.base()}, quick());
      ASSERT_FALSE(w.up->Check(w.ctx));
      EXPECT_EQ(w.partFiles(), std::vector<std::string>{part});
    }
    w.reopen();  // a restart: the part file belongs to the incoming set and stays
    ASSERT_EQ(w.partFiles(), std::vector<std::string>{part});
    EXPECT_EQ(std::filesystem::file_size(w.contentDir() + "/tmp/" + part), static_cast<uintmax_t>(cut));
    site.overrides.clear();
    FaultServer s(rangeSite(site, {{"/play/big.bin", c.mode}}));
    w.start({s.base()}, quick());
    auto r = w.up->Check(w.ctx);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(w.hasBlob(file));
    EXPECT_EQ(rangesAsked(s, "/play/big.bin"), c.asked);
    EXPECT_TRUE(w.partFiles().empty());
    EXPECT_LE(bytesAsked({c.asked.front()}, size), size - cut);
  }
}

TEST(Resume, APartFileThatCannotBelongStartsFromZero) {
  const std::string file = randomBytes(300000, 22);
  struct Case {
    const char* name;
    std::string part;
    std::vector<std::string> asked;
  } cases[] = {
      {"longerThanSigned", file + "!", {""}},
      {"wrongBytes", std::string(1000, 'w'), {"bytes=1000-", ""}},  // found wrong at the end, then whole
      {"complete", file, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"big.bin", file}});
    writeFile(w.contentDir() + "/tmp/" + sha256Hex(file) + ".part", c.part);
    FaultServer s(rangeSite(site, {}));
    w.start({s.base()}, quick());
    auto r = w.up->Check(w.ctx);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_TRUE(w.hasBlob(file));
    EXPECT_EQ(rangesAsked(s, "/play/big.bin"), c.asked);
    EXPECT_TRUE(w.partFiles().empty());
  }
}

// A newer incoming set drops the part files of files it does not name; a restart without an
// incoming set drops them all.
TEST(Resume, PartFilesBelongToTheIncomingSet) {
  UpdateWorld w;
  const std::string stray = std::string(64, 'a') + ".part";
  writeFile(w.contentDir() + "/tmp/" + stray, "left");
  w.reopen();
  EXPECT_TRUE(w.partFiles().empty());
  SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}});
  writeFile(w.contentDir() + "/tmp/" + stray, "left");
  FaultServer s(site.handler());
  w.start({s.base()}, quick());
  ASSERT_TRUE(w.up->Check(w.ctx));
  EXPECT_TRUE(w.partFiles().empty());
}

// nginx: a rebuild by ranges, and a resume, against the static server players' trees live on.
TEST(Rebuild, AgainstNginx) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  const Packs packs;
  UpdateWorld w({{"index.html", "<p>v1</p>"}, {"pack.data", packs.v1}});
  SiteFiles site = deltaRelease(w, packs.v2);
  for (const auto& [target, body] : site.files) writeFile(w.t / ("site" + target), body);
  NginxServer nginx(w.t / "site", w.t / "nginx", nullptr,
                    "    access_log " + w.t / "access.log" + " combined;");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
  // A part file of the first 40 % of the new pack, as a cut-off transfer leaves it.
  writeFile(w.contentDir() + "/tmp/" + sha256Hex(packs.v2) + ".part", packs.v2.substr(0, packs.v2.size() * 2 / 5));
  w.start({nginx.httpBase()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(w.hasBlob(packs.v2));
  const std::string log = slurp(w.t / "access.log");
  EXPECT_NE(log.find("\"GET /play/pack.data HTTP/1.1\" 206 "), std::string::npos) << log;
  EXPECT_EQ(log.find("\"GET /play/pack.data HTTP/1.1\" 200 "), std::string::npos) << log;
}

// The publisher's own tree, served by nginx: the index `release` wrote is the one the launcher
// reads, and the pack is rebuilt from the baseline's copy by ranges.
TEST(Rebuild, FromAReleaseOfThePublishersTool) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  const Packs packs;
  TempDir t;
  writeFile(t / "game/index.html", "<p>v2</p>");
  writeFile(t / "game/pack.data", packs.v2);
  SigningKey key = makeSigningKey(TAMBLE_PUBLISH_EXE, t / "key.pem");
  ASSERT_EQ(publishRelease(TAMBLE_PUBLISH_EXE, t / "game", key.pemPath, t / "site", {"--version", "2"}), "");
  NginxServer nginx(t / "site", t / "nginx", nullptr, "    access_log " + t / "access.log" + " combined;");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
  UpdateWorld w({{"index.html", "<p>v1</p>"}, {"pack.data", packs.v1}}, 1, key.pub);
  w.start({nginx.httpBase()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_TRUE(w.hasBlob(packs.v2));
  const std::string log = slurp(t / "access.log");
  EXPECT_NE(log.find("\"GET /" + chunkIndexPath(sha256Hex(packs.v2)) + " HTTP/1.1\" 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /play/pack.data HTTP/1.1\" 206 "), std::string::npos) << log;
  EXPECT_EQ(log.find("\"GET /play/pack.data HTTP/1.1\" 200 "), std::string::npos) << log;
}

}  // namespace
}  // namespace tw
