// The check cycle and the content download against loopback servers of our own, which answer
// from a signed site in memory and misbehave on request.
#include "update/updater.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>
#include <thread>

#include "base/build_info.h"
#include "testing/fault_server.h"
#include "testing/small_disk.h"
#include "testing/update_world.h"
#include "testing/wait.h"
#include "update/content_step.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;

// A port on which nothing listens (bound, then closed).
int closedPort() {
  FaultServer s([](const FaultRequest&) { return FaultServer::ok(""); });
  return s.port();
}

UpdaterOptions quick() {
  UpdaterOptions o;
  o.proxy = ProxySettings{};
  return o;
}

const std::vector<GameFile> v2Files = {
    {"index.html", "<p>v2</p>"}, {"a.js", "console.log(2)"}, {"img/b.png", std::string(70000, 'b')}};

// One check against a server of `site`; gives its result and the game files it fetched.
std::pair<Result<void>, std::vector<std::string>> checkAgainst(UpdateWorld& w, const SiteFiles& site) {
  FaultServer s(site.handler());
  w.start({s.base()}, quick());
  auto r = w.up->Check(w.ctx);
  return {r, playTargets(s)};
}

// A check that must succeed; gives the game files it fetched.
std::vector<std::string> checkFetching(UpdateWorld& w, const SiteFiles& site) {
  auto [r, fetched] = checkAgainst(w, site);
  EXPECT_TRUE(r) << r.error().text;
  return fetched;
}

TEST(SplitBases, TrimsSpaceThenSlashesAndDropsEmptyPieces) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"", {}},
      {",", {}},
      {"x/ ,  , y//", {"x", "y"}},
      {"x /", {"x "}},
      {"x/ ", {"x"}},
      {" http://a/b/ ,\thttp://c\n", {"http://a/b", "http://c"}},
      {"\xc2\xa0http://a\xe3\x80\x80,///", {"http://a"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(splitBases(in), want) << in;
}

TEST(NeededFiles, TheMissingOnesInManifestOrderOncePerHash) {
  auto m = makeManifest(2, {{"index.html", "page"}, {"a", "same"}, {"here", "present"}, {"b", "same"}, {"c", "other"}});
  auto needed = neededFiles(*m, [](const FileEntry& f) { return f.P == "here"; });
  std::vector<std::string> paths;
  for (const FileEntry* f : needed) paths.push_back(f->P);
  EXPECT_EQ(paths, (std::vector<std::string>{"index.html", "a", "c"}));
  EXPECT_TRUE(neededFiles(*m, [](const FileEntry&) { return true; }).empty());
}

TEST(Check, NoBaseIsAnError) {
  UpdateWorld w;
  w.start({}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no update server");
  auto s = w.state->snapshot();
  EXPECT_EQ(s.State, UpdatePhase::error);
  EXPECT_EQ(s.Error, "no update server");
  EXPECT_GT(s.Checked, 0);
}

TEST(Check, NothingNewerIsUpToDate) {
  UpdateWorld w({{"index.html", "<p>v1</p>"}}, 5);
  for (int64_t version : {5, 4}) {
    SiteFiles site = w.release(version, {{"index.html", "<p>other</p>"}});
    FaultServer s(site.handler());
    w.start({s.base()}, quick());
    ASSERT_TRUE(w.up->Check(w.ctx));
    auto snap = w.state->snapshot();
    EXPECT_EQ(snap.State, UpdatePhase::uptodate);
    EXPECT_EQ(snap.Error, "");
    EXPECT_GT(snap.Checked, 0);
    EXPECT_FALSE(snap.ContentReady);
    EXPECT_EQ(s.targets(), (std::vector<std::string>{"/updates/manifest.json", "/updates/manifest.json.sig"}));
    for (const auto& r : s.requests()) EXPECT_EQ(r.headers.at("user-agent"), "TamblewickVerdane/1");
    EXPECT_TRUE(w.contentWritten().empty());
  }
}

// One way for a base to fail, and the error text it gives for a base B.
struct BaseFault {
  std::string name;
  std::function<void(SiteFiles&, UpdateWorld&)> spoil;
  std::function<std::string(const std::string& base)> text;
};

std::vector<BaseFault> baseFaults() {
  const std::string m = "/updates/manifest.json", sig = "/updates/manifest.json.sig";
  auto status = [](std::string target, std::string line) {
    return [target, line](SiteFiles& s, UpdateWorld&) { s.put(target, FaultServer::status(line, "x")); };
  };
  auto says = [](std::string suffix) { return [suffix](const std::string& b) { return b + suffix; }; };
  TestKey other;
  return {
      {"manifest404", status(m, "404 Not Found"), says(m + ": 404 Not Found")},
      {"manifest503", status(m, "503 Back Soon, Maybe"), says(m + ": 503 Back Soon, Maybe")},
      {"manifest204", status(m, "204 No Content"), says(m + ": 204 No Content")},
      {"manifest206", status(m, "206 Partial Content"), says(m + ": 206 Partial Content")},
      {"manifest304", status(m, "304 Not Modified"), says(m + ": 304 Not Modified")},
      {"signature404", status(sig, "404 Not Found"), says(sig + ": 404 Not Found")},
      {"manifestTooLong",
       [m](SiteFiles& s, UpdateWorld&) { s.files[m] = std::string(maxManifestBytes + 1, ' '); }, says(m + ": bad body")},
      {"signatureTooLong",
       [sig](SiteFiles& s, UpdateWorld&) { s.files[sig] = std::string(maxSignatureBytes + 1, 'A'); },
       says(sig + ": bad body")},
      {"manifestCutShort",
       [m](SiteFiles& s, UpdateWorld&) {
         FaultReply r = FaultServer::ok(s.files[m]);
         r.cutAfter = static_cast<long long>(r.body.size()) - 1;
         s.put(m, r);
       },
       says(m + ": bad body")},
      {"signatureOfAnotherKey",
       [m, sig, k = std::make_shared<TestKey>()](SiteFiles& s, UpdateWorld&) { s.files[sig] = k->sign(s.files[m]); },
       says(": signature does not verify")},
      {"signatureNotBase64", [sig](SiteFiles& s, UpdateWorld&) { s.files[sig] = "not*base64"; }, says(": ")},
      {"verifiesButDoesNotParse",
       [m, sig](SiteFiles& s, UpdateWorld& w) {
         s.files[m] = "{\"schema\":1}";
         s.files[sig] = w.key.sign(s.files[m]);
       },
       [](const std::string&) { return std::string("manifest: "); }},
  };
}

// The error text begins with the expected text (signature and parse texts are the manifest
// module's; only their beginning is fixed here) and names the base where it should.
void expectText(const std::string& got, const BaseFault& f, const std::string& base) {
  const std::string want = f.text(base);
  if (f.name == "signatureOfAnotherKey" || f.name == "signatureNotBase64") {
    EXPECT_EQ(got.rfind(base + ": ", 0), 0u) << f.name << ": " << got;
  } else if (f.name == "verifiesButDoesNotParse") {
    EXPECT_EQ(got.rfind("manifest: ", 0), 0u) << f.name << ": " << got;
  } else {
    EXPECT_EQ(got, want) << f.name;
  }
}

TEST(Check, EachWayABaseFailsAloneAndBeforeAGoodOne) {
  for (const auto& f : baseFaults()) {
    SCOPED_TRACE(f.name);
    UpdateWorld w;
    SiteFiles bad = w.release(2, v2Files), good = w.release(2, v2Files);
    f.spoil(bad, w);
    FaultServer badServer(bad.handler()), goodServer(good.handler());

    // Alone: the check ends in "error" with the base's failure, and nothing is written.
    w.start({badServer.base()}, quick());
    auto r = w.up->Check(w.ctx);
    ASSERT_FALSE(r);
    expectText(r.error().text, f, badServer.base());
    auto snap = w.state->snapshot();
    EXPECT_EQ(snap.State, UpdatePhase::error);
    EXPECT_EQ(snap.Error, r.error().text);
    EXPECT_EQ(snap.Progress, 0);
    EXPECT_TRUE(w.contentWritten().empty());
    EXPECT_TRUE(playTargets(badServer).empty());

    // Before a good base: the good one answers and every file comes from it.
    w.start({badServer.base(), goodServer.base()}, quick());
    auto ok = w.up->Check(w.ctx);
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(w.state->snapshot().State, UpdatePhase::uptodate);
    EXPECT_EQ(w.pendingVersion(), 2);
    EXPECT_TRUE(playTargets(badServer).empty());
    EXPECT_EQ(playTargets(goodServer).size(), 3u);
  }
}

TEST(Check, TransportFailuresAndTheLastBasesErrorWins) {
  UpdateWorld w;
  FaultServer plain([](const FaultRequest&) { return FaultServer::ok("plain"); });
  const std::string refused = "http://127.0.0.1:" + std::to_string(closedPort());
  const std::string tlsToPlain = "https://127.0.0.1:" + std::to_string(plain.port());
  const std::string malformed = "http://exa mple.invalid";
  for (const auto& base : {refused, tlsToPlain, malformed}) {
    w.start({base}, quick());
    auto r = w.up->Check(w.ctx);
    ASSERT_FALSE(r) << base;
    EXPECT_EQ(r.error().text.rfind("GET " + base + "/updates/manifest.json: ", 0), 0u) << r.error().text;
    EXPECT_EQ(w.state->snapshot().Error, r.error().text);
  }
  // Every base fails: the last one's error is reported.
  SiteFiles site = w.release(2, v2Files);
  site.put("/updates/manifest.json", FaultServer::status("418 Short And Stout"));
  FaultServer teapot(site.handler());
  w.start({refused, tlsToPlain, teapot.base()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, teapot.base() + "/updates/manifest.json: 418 Short And Stout");
}

// A server's status line reaches errors, the status record and the log cut short and without
// control characters; a body trickled past the time limit says that it timed out.
TEST(Get, StatusLineCleanedAndTrickleTimedOut) {
  UpdateWorld w;
  const std::string longText = "404 Gone\x01\x1b[2J\x7f" + std::string(60000, 'y');
  FaultServer odd([&](const FaultRequest&) { return FaultServer::status(longText, "x"); });
  w.start({odd.base()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  const std::string url = odd.base() + "/updates/manifest.json";
  const std::string want = url + ": " + ("404 Gone[2J" + std::string(60000, 'y')).substr(0, maxStatusText);
  EXPECT_EQ(r.error().text, want);
  EXPECT_EQ(w.state->snapshot().Error, want);

  FaultServer slow(
      [](const FaultRequest&) { return FaultServer::paced(std::string(3000, 'm'), 1, std::chrono::milliseconds(20)); });
  UpdaterOptions o = quick();
  o.smallRequest = std::chrono::milliseconds(300);
  w.start({slow.base()}, o);
  auto got = w.up->get(w.ctx, slow.base() + "/doc", 4000);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text, slow.base() + "/doc: bad body (request timed out after 300 ms)");
}

TEST(CleanStatusText, DropsControlsAndCutsBetweenCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"404 Not Found", "404 Not F"},
      {"\t200\x02 O\rK\x7f", "200 OK"},
      {"12345678\xc3\xa9", "12345678"},      // é would end past the cut of 9 bytes
      {"1234567\xc3\xa9", "1234567\xc3\xa9"},  // é ends at the cut
      {"123456\xe2\x82\xac\x01", "123456\xe2\x82\xac"},
      {"1234567\xe2\x82\xac", "1234567"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(cleanStatusText(in, 9), want) << in;
}

TEST(Get, BodyLimitsAtTheBoundary) {
  UpdateWorld w;
  struct Case {
    std::string name;
    FaultReply reply;
    bool ok;
  };
  const size_t max = 3000;
  auto with = [](std::string body, FaultReply::Framing fr, long long cut = -1) {
    FaultReply r = FaultServer::ok(std::move(body));
    r.framing = fr;
    r.cutAfter = cut;
    r.chunk = 1000;
    return r;
  };
  using F = FaultReply::Framing;
  const std::string exact(max, 'e'), over(max + 1, 'o');
  const Case cases[] = {
      {"exact", with(exact, F::length), true},
      {"empty", with("", F::length), true},
      {"over", with(over, F::length), false},
      {"exactChunked", with(exact, F::chunked), true},
      {"overChunked", with(over, F::chunked), false},
      {"exactUntilClose", with(exact, F::close), true},
      {"overUntilClose", with(over, F::close), false},
      {"cutShort", with(exact, F::length, max - 1), false},
      {"chunkedCutShort", with(exact, F::chunked, max - 1), false},
      {"overCutShort", with(over + "more", F::length, max + 1), false},
  };
  for (const auto& c : cases) {
    FaultServer s([&c](const FaultRequest&) { return c.reply; });
    w.start({s.base()}, quick());
    auto r = w.up->get(w.ctx, s.base() + "/doc", max);
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text;
      EXPECT_EQ(*r, c.reply.body) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text, s.base() + "/doc: bad body") << c.name;
    }
  }
  // The shipped limits: a manifest of exactly 4 MiB and a signature of exactly 1024 bytes pass
  // get (they then fail verification, which is not get's business).
  SiteFiles site = w.release(2, v2Files);
  site.files["/updates/manifest.json"] = std::string(maxManifestBytes, ' ');
  site.files["/updates/manifest.json.sig"] = std::string(maxSignatureBytes, 'A');
  FaultServer s(site.handler());
  w.start({s.base()}, quick());
  EXPECT_TRUE(w.up->get(w.ctx, s.base() + "/updates/manifest.json", maxManifestBytes));
  EXPECT_TRUE(w.up->get(w.ctx, s.base() + "/updates/manifest.json.sig", maxSignatureBytes));
}

TEST(Check, ProxyForARemoteBaseNeverForLoopback) {
  UpdateWorld w;
  SiteFiles site = w.release(2, v2Files);
  FaultServer proxy(site.handler()), direct(site.handler());
  UpdaterOptions o = quick();
  o.proxy = ProxySettings{proxy.base(), proxy.base(), ""};

  // A remote base: every request goes to the proxy, in proxy form.
  w.start({"http://updates.tamblewick.invalid"}, o);
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  auto targets = proxy.targets();
  ASSERT_FALSE(targets.empty());
  EXPECT_EQ(targets[0], "http://updates.tamblewick.invalid/updates/manifest.json");
  EXPECT_EQ(playTargets(proxy).size(), 3u);

  // A loopback base: straight to the server, never the proxy.
  UpdateWorld w2;
  SiteFiles site2 = w2.release(2, v2Files);
  FaultServer direct2(site2.handler());
  const size_t before = proxy.requests().size();
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    w2.start({"http://" + host + ":" + std::to_string(direct2.port())}, o);
    auto r2 = w2.up->Check(w2.ctx);
    ASSERT_TRUE(r2) << r2.error().text;
  }
  EXPECT_EQ(proxy.requests().size(), before);
  EXPECT_FALSE(direct2.requests().empty());
}

TEST(Content, OnlyMissingFilesOncePerHash) {
  const std::string shared = "same bytes";
  UpdateWorld w({{"index.html", "<p>v1</p>"}, {"keep.js", "unchanged"}, {"moved.js", "moved"}}, 1);
  // Already a blob from an earlier download: not fetched either.
  writeFile(w.store->blobPath(sha256Hex("cached")), "cached");
  SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"},
                                 {"keep.js", "unchanged"},       // baseline, same path: available
                                 {"elsewhere.js", "moved"},      // baseline hash under another path: fetched
                                 {"one.txt", shared},
                                 {"two.txt", shared},            // same hash: fetched once
                                 {"c.bin", "cached"}},
                             "Verdane 2");
  FaultServer s(site.handler());
  w.start({s.base()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  auto fetched = playTargets(s);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"elsewhere.js", "index.html", "one.txt"}));
  auto snap = w.state->snapshot();
  EXPECT_EQ(snap.State, UpdatePhase::uptodate);
  EXPECT_TRUE(snap.ContentReady);
  EXPECT_EQ(snap.ContentVersion, 2);
  EXPECT_EQ(snap.ContentName, "Verdane 2");
  EXPECT_EQ(snap.Progress, 0);
  EXPECT_EQ(w.pendingVersion(), 2);
  EXPECT_EQ(slurp(w.contentDir() + "/manifest.json"), site.manifest());
  EXPECT_EQ(slurp(w.contentDir() + "/manifest.json.sig"), site.files["/updates/manifest.json.sig"]);
  EXPECT_TRUE(w.partFiles().empty());
  // The pending set serves both paths from the one blob.
  auto pending = w.store->loadPending();
  for (const std::string p : {"one.txt", "two.txt", "keep.js"}) {
    auto f = w.store->open(*pending, p);
    EXPECT_TRUE(f) << p;
  }
  // A restart serves the stored set.
  auto again = newContent(w.dataDir(), DirView(w.gameDir()), w.baseM, w.key.pub());
  EXPECT_EQ(again->loadCur()->m->Version, 2);
}

// What a power cut may leave depends on the order in which bytes and names reach the disk: each
// blob's bytes before its name, the folder of blobs before the pair that names them, and the
// pair's bytes all the way before their names. The calls are recorded through the updater's
// file-writing seam (a power cut cannot be made here).
TEST(Content, BytesReachTheDiskBeforeTheNamesThatRelyOnThem) {
  UpdateWorld w;
  SiteFiles site = w.release(2, v2Files);
  FaultServer s(site.handler());
  std::mutex mu;  // guards calls: the transfers run on threads of their own
  std::vector<std::string> calls;
  UpdaterOptions o = quick();
  o.disk.flush = [&](int fd, const std::string& path, Flush how) {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::string(how == Flush::ordered ? "ordered " : "durable ") + path);
    }
    return DiskCalls::system().flush(fd, path, how);
  };
  o.disk.rename = [&](const char* from, const char* to) {
    {
      std::lock_guard<std::mutex> lock(mu);
      calls.push_back(std::string("rename ") + from + " -> " + to);
    }
    return DiskCalls::system().rename(from, to);
  };
  w.start({s.base()}, o);
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  // The index of the one call that begins with `head`.
  auto at = [&](const std::string& head) {
    size_t found = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].rfind(head, 0) != 0) continue;
      EXPECT_EQ(found, calls.size()) << "twice: " << head;
      found = i;
    }
    EXPECT_LT(found, calls.size()) << "never: " << head;
    return found;
  };
  const std::string c = w.contentDir();
  const size_t filesFlushed = at("ordered " + c + "/files");
  for (const auto& f : v2Files) {
    const std::string h = sha256Hex(f.data), part = c + "/tmp/" + h + ".part";
    const size_t renamed = at("rename " + part + " -> " + c + "/files/" + h);
    EXPECT_LT(at("ordered " + part), renamed) << f.p;
    EXPECT_LT(renamed, filesFlushed) << f.p;
  }
  const size_t sigNamed = at("rename " + c + "/manifest.json.sig.tmp.");
  const size_t manifestNamed = at("rename " + c + "/manifest.json.tmp.");
  EXPECT_LT(filesFlushed, at("durable " + c + "/manifest.json.sig.tmp."));
  EXPECT_LT(at("durable " + c + "/manifest.json.sig.tmp."), sigNamed);
  EXPECT_LT(at("durable " + c + "/manifest.json.tmp."), manifestNamed);
  EXPECT_LT(sigNamed, manifestNamed);
  // Last, the content folder's new entries.
  EXPECT_EQ(calls.back(), "durable " + c);
  EXPECT_LT(manifestNamed, calls.size() - 1);
}

// A file waiting for the disk leaves the network to the next file: with one transfer at a
// time, the second file is requested while the first one's flush still waits.
TEST(Content, AFileBeingFlushedLeavesItsTransferToTheNextFile) {
  UpdateWorld w;
  SiteFiles site = w.release(2, v2Files);
  FaultServer s(site.handler());
  UpdaterOptions o = quick();
  o.transfers = 1;
  std::atomic<bool> first{true};
  std::optional<Waited> overlapped;  // written by the one flush that waits, read after the check
  o.disk.flush = [&](int fd, const std::string& path, Flush how) {
    if (path.ends_with(".part") && first.exchange(false)) {
      overlapped = waitUntil("a second game file requested during the first one's flush",
                             [&] { return playTargets(s).size() >= 2; },
                             [&] { return std::to_string(playTargets(s).size()) + " requested"; },
                             {.limit = std::chrono::seconds(20)});
    }
    return DiskCalls::system().flush(fd, path, how);
  };
  w.start({s.base()}, o);
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  ASSERT_TRUE(overlapped.has_value());
  EXPECT_TRUE(*overlapped) << *overlapped;
  EXPECT_EQ(playTargets(s).size(), v2Files.size());
}

// A damaged install is repaired by the next update: a baseline file that is gone, or that has
// another size, is fetched like any missing file and served from its blob. A baseline file of
// the right size is taken as it is (its bytes are not read).
TEST(Content, MissingOrWrongSizedBaselineFilesAreFetched) {
  UpdateWorld w({{"index.html", "<p>v1</p>"}, {"gone.js", "deleted"}, {"short.js", "truncated"}, {"kept.js", "intact"}}, 1);
  fs::remove(w.gameDir() + "/gone.js");
  writeFile(w.gameDir() + "/short.js", "trunc");
  SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"gone.js", "deleted"}, {"short.js", "truncated"}, {"kept.js", "intact"}});
  FaultServer s(site.handler());
  w.start({s.base()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  auto fetched = playTargets(s);
  std::sort(fetched.begin(), fetched.end());
  EXPECT_EQ(fetched, (std::vector<std::string>{"gone.js", "index.html", "short.js"}));
  auto pending = w.store->loadPending();
  ASSERT_NE(pending, nullptr);
  for (const auto& [path, data] : std::vector<std::pair<std::string, std::string>>{
           {"gone.js", "deleted"}, {"short.js", "truncated"}, {"kept.js", "intact"}}) {
    auto f = w.store->open(*pending, path);
    ASSERT_TRUE(f) << path;
    std::string got(static_cast<size_t>(f->size), '\0');
    ASSERT_EQ(::pread(f->fd.get(), got.data(), got.size(), 0), static_cast<ssize_t>(got.size())) << path;
    EXPECT_EQ(got, data) << path;
  }
}

// A release whose manifest also publishes a launcher build for this platform at "/downloads/launcher"
// (which the test's server answers with 404): the launcher step follows the content step
// while the record still shows the download's last progress.
SiteFiles releaseWithLauncher(const UpdateWorld& w, int64_t version, const std::vector<GameFile>& files) {
  SiteFiles site = w.release(version, files);
  std::string m = site.manifest();
  m.insert(1, std::string("\"launcher\":{\"version\":2,\"files\":{\"") + build::platformKey +
                  "\":{\"url\":\"downloads/launcher\",\"h\":\"" + sha256Hex("build") + "\",\"s\":5}}},");
  site.files["/updates/manifest.json"] = m;
  site.files["/updates/manifest.json.sig"] = w.key.sign(m);
  return site;
}

TEST(Content, ProgressRisesToOneThenResets) {
  UpdateWorld w;
  SiteFiles site = releaseWithLauncher(w, 2, v2Files);
  std::vector<double> seen;
  std::mutex mu;
  // Each file answer, and the launcher build's request after the last file, first records the
  // progress so far.
  FaultServer s([&](const FaultRequest& r) {
    {
      std::lock_guard<std::mutex> lock(mu);
      auto snap = w.state->snapshot();
      if (snap.State == UpdatePhase::downloading) seen.push_back(snap.Progress);
    }
    return site.handler()(r);
  });
  UpdaterOptions o = quick();
  o.transfers = 1;
  o.flushes = 0;  // one file at a time, its flush and rename included, before the next request
  TempDir app;
  writeFile(app / "launcher", "v1");
  w.up = newUpdater(*w.store, *w.state, {s.base()}, app / "launcher", o);
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "launcher: 404 Not Found");
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], seen[1]);
  EXPECT_EQ(seen[3], 1);  // the download's last progress, exactly
  EXPECT_EQ(w.state->snapshot().Progress, 0);
  EXPECT_TRUE(w.state->snapshot().ContentReady);
}

TEST(Content, AllFilesPresentStillStages) {
  UpdateWorld w({{"index.html", "<p>v1</p>"}}, 1);
  SiteFiles site = w.release(3, {{"index.html", "<p>v1</p>"}}, "Same files");
  FaultServer s(site.handler());
  w.start({s.base()}, quick());
  ASSERT_TRUE(w.up->Check(w.ctx));
  EXPECT_TRUE(playTargets(s).empty());
  EXPECT_EQ(w.pendingVersion(), 3);
  EXPECT_TRUE(fs::is_directory(w.contentDir() + "/tmp"));
  EXPECT_TRUE(fs::is_directory(w.contentDir() + "/files"));
  auto snap = w.state->snapshot();
  EXPECT_TRUE(snap.ContentReady);
  EXPECT_EQ(snap.Progress, 0);
}

TEST(Content, WrongBytesAreRefusedAndLeaveNothing) {
  const std::string good = std::string(5000, 'g');
  struct Case {
    std::string name, served;
  };
  std::string flipped = good;
  flipped[2500] ^= 1;
  const Case cases[] = {{"oneMore", good + "!"}, {"oneLess", good.substr(1)}, {"flipped", flipped}};
  for (const auto& c : cases) {
    UpdateWorld w;
    SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"data/big.bin", good}});
    site.files["/play/data/big.bin"] = c.served;
    FaultServer s(site.handler());
    w.start({s.base()}, quick());
    auto r = w.up->Check(w.ctx);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text, "data/big.bin: size or sha256 does not match the signed manifest") << c.name;
    EXPECT_EQ(w.state->snapshot().Error, r.error().text);
    EXPECT_FALSE(w.hasBlob(good)) << c.name;
    EXPECT_FALSE(w.hasBlob(c.served)) << c.name;
    EXPECT_TRUE(w.partFiles().empty()) << c.name;
    EXPECT_FALSE(w.manifestStored());
    EXPECT_EQ(w.pendingVersion(), 0);
  }
}

TEST(Content, OneMissingFileAmongManyThenTheRest) {
  UpdateWorld w;
  std::vector<GameFile> files = {{"index.html", "<p>v2</p>"}};
  for (int i = 0; i < 24; ++i) files.push_back({"f/" + std::to_string(i) + ".bin", std::string(1000 + i, 'a' + i % 26)});
  SiteFiles site = w.release(2, files);
  site.put("/play/f/7.bin", FaultServer::status("404 Not Found"));
  {
    FaultServer s(site.handler());
    w.start({s.base()}, quick());
    auto r = w.up->Check(w.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "f/7.bin: 404 Not Found");
    EXPECT_EQ(playTargets(s).size(), files.size());  // every transfer was attempted
    for (const auto& f : files) EXPECT_EQ(w.hasBlob(f.data), f.p != "f/7.bin") << f.p;
    EXPECT_FALSE(w.manifestStored());
    EXPECT_EQ(w.pendingVersion(), 0);
    EXPECT_TRUE(w.partFiles().empty());
  }
  site.overrides.clear();
  EXPECT_EQ(checkFetching(w, site), std::vector<std::string>{"f/7.bin"});
  EXPECT_EQ(w.pendingVersion(), 2);
}

TEST(Content, ConnectionsAreReusedAcrossFiles) {
  UpdateWorld w;
  std::vector<GameFile> files = {{"index.html", "<p>v2</p>"}};
  for (int i = 0; i < 60; ++i) files.push_back({"f" + std::to_string(i), std::string(100 + i, 'x')});
  SiteFiles site = w.release(2, files);
  FaultServer s(site.handler());
  w.start({s.base()}, quick());
  ASSERT_TRUE(w.up->Check(w.ctx));
  EXPECT_EQ(playTargets(s).size(), files.size());
  EXPECT_LE(w.up->client().handlesMade(), 4u);
  EXPECT_LE(s.connections(), 4u);
}

TEST(Content, PendingSetReplacedByANewerOne) {
  UpdateWorld w;
  {
    FaultServer s(w.release(2, v2Files).handler());
    w.start({s.base()}, quick());
    ASSERT_TRUE(w.up->Check(w.ctx));
    EXPECT_EQ(w.pendingVersion(), 2);
  }
  {
    // The same version again: pending stays, nothing is fetched.
    FaultServer s(w.release(2, {{"index.html", "<p>other 2</p>"}}).handler());
    w.start({s.base()}, quick());
    ASSERT_TRUE(w.up->Check(w.ctx));
    EXPECT_TRUE(playTargets(s).empty());
    EXPECT_EQ(w.pendingVersion(), 2);
  }
  SiteFiles v3 = w.release(3, {{"index.html", "<p>v3</p>"}}, "Trois");
  FaultServer s(v3.handler());
  w.start({s.base()}, quick());
  ASSERT_TRUE(w.up->Check(w.ctx));
  EXPECT_EQ(w.pendingVersion(), 3);
  EXPECT_EQ(w.state->snapshot().ContentName, "Trois");
  EXPECT_EQ(slurp(w.contentDir() + "/manifest.json"), v3.manifest());
}

TEST(Content, FailedCheckKeepsWhatAnEarlierOneStaged) {
  UpdateWorld w;
  {
    FaultServer s(w.release(2, v2Files).handler());
    w.start({s.base()}, quick());
    ASSERT_TRUE(w.up->Check(w.ctx));
  }
  SiteFiles v3 = w.release(3, {{"index.html", "<p>v3</p>"}});
  v3.put("/play/index.html", FaultServer::status("500 Internal Server Error"));
  FaultServer s(v3.handler());
  w.start({s.base()}, quick());
  ASSERT_FALSE(w.up->Check(w.ctx));
  EXPECT_EQ(w.pendingVersion(), 2);
  auto snap = w.state->snapshot();
  EXPECT_TRUE(snap.ContentReady);
  EXPECT_EQ(snap.ContentVersion, 2);
  EXPECT_EQ(snap.Error, "index.html: 500 Internal Server Error");
}

TEST(Content, TmpFolderThatCannotBeMade) {
  UpdateWorld w;
  writeFile(w.contentDir() + "/tmp", "a file where the folder belongs");
  SiteFiles site = w.release(2, v2Files);
  FaultServer s(site.handler());
  w.start({s.base()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, w.contentDir() + "/tmp: Not a directory");
  EXPECT_EQ(w.state->snapshot().State, UpdatePhase::error);
  EXPECT_TRUE(playTargets(s).empty());
}

TEST(Content, SlowButSteadyCompletesAndAStallFails) {
  UpdateWorld w;
  const std::string slow(6000, 's'), stuck(6000, 't');
  SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"slow.bin", slow}, {"stuck.bin", stuck}});
  FaultReply paced = FaultServer::ok(slow);
  paced.paceBytes = 500;
  paced.paceEvery = std::chrono::milliseconds(100);  // about 1.2 s in all
  site.put("/play/slow.bin", paced);
  FaultReply stalled = FaultServer::ok(stuck);
  stalled.stallAfter = 1000;
  site.put("/play/stuck.bin", stalled);
  FaultServer s(site.handler());
  UpdaterOptions o = quick();
  o.smallRequest = std::chrono::milliseconds(800);  // a whole-request limit the slow file outlasts
  o.stallWindow = std::chrono::milliseconds(600);
  o.stallBytes = 200;
  w.start({s.base()}, o);
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("stuck.bin: GET " + s.base() + "/play/stuck.bin: transfer stalled", 0), 0u)
      << r.error().text;
  EXPECT_TRUE(w.hasBlob(slow));
  EXPECT_FALSE(w.hasBlob(stuck));
  // The bytes that arrived stay in the part file, for the next check to go on from.
  EXPECT_EQ(w.partFiles(), std::vector<std::string>{sha256Hex(stuck) + ".part"});
  EXPECT_EQ(slurp(w.contentDir() + "/tmp/" + sha256Hex(stuck) + ".part"), stuck.substr(0, 1000));
}

// A server that trickles bytes just fast enough for the stall rule is cut off when the file's
// whole-transfer limit runs out, while a larger file that takes longer in all still arrives:
// the limit grows with the size.
TEST(Content, ATrickleKeepingTheStallRuleEndsAtTheLimitForItsSize) {
  UpdateWorld w;
  const std::string large(40000, 'l'), trickled(4000, 't');
  SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"large.bin", large}, {"trickled.bin", trickled}});
  // About 1 s in all, under its limit of 4.3 s; then 20 s in all, far over its limit of 0.7 s.
  site.put("/play/large.bin", FaultServer::paced(large, 4000, std::chrono::milliseconds(100)));
  site.put("/play/trickled.bin", FaultServer::paced(trickled, 10, std::chrono::milliseconds(50)));
  FaultServer s(site.handler());
  UpdaterOptions o = quick();
  o.stallWindow = std::chrono::milliseconds(500);  // the trickle brings 100 bytes a window
  o.stallBytes = 20;
  o.transferLimit = {std::chrono::milliseconds(300), 10000};
  w.start({s.base()}, o);
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "trickled.bin: GET " + s.base() + "/play/trickled.bin: request timed out after 700 ms");
  EXPECT_TRUE(w.hasBlob(large));
  EXPECT_FALSE(w.hasBlob(trickled));
  EXPECT_EQ(w.partFiles(), std::vector<std::string>{sha256Hex(trickled) + ".part"});  // kept, to be resumed
}

// Many small files, each trickled within its own limit: the content step as a whole ends at the
// limit for the total size, with the limit's text, and the next check runs and completes.
TEST(Content, ManyTrickledFilesEndAtTheLimitForTheWhole) {
  UpdateWorld w;
  std::vector<GameFile> files{{"index.html", "<p>v2</p>"}};
  for (int i = 0; i < 40; ++i) files.push_back({"f" + std::to_string(i) + ".txt", "file number " + std::to_string(i)});
  SiteFiles site = w.release(2, files);
  SiteFiles trickling = site;
  for (const auto& f : files) trickling.put("/play/" + f.p, FaultServer::paced(f.data, 1, std::chrono::milliseconds(50)));
  FaultServer slow(trickling.handler());
  UpdaterOptions o = quick();
  o.contentLimit = {std::chrono::milliseconds(300), 1000000};  // 300 ms and a fraction for ~600 bytes
  w.start({slow.base()}, o);
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  int64_t total = 0;
  for (const auto& f : files) total += static_cast<int64_t>(f.data.size());
  EXPECT_EQ(r.error().text, "content update timed out after " + std::to_string(o.contentLimit.forSize(total).count()) + " ms");
  auto snap = w.state->snapshot();
  EXPECT_EQ(snap.State, UpdatePhase::error);
  EXPECT_EQ(snap.Error, r.error().text);
  EXPECT_EQ(w.pendingVersion(), 0);
  // The next check is not held: it runs, fetches the rest and stages the set.
  FaultServer good(site.handler());
  w.start({good.base()}, o);
  auto again = w.up->Check(w.ctx);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(w.pendingVersion(), 2);
}

// The shipped limit lets the largest file a manifest may list arrive over a quarter of a 1 Mbit/s
// line, and still ends a trickle of 80 bytes a second long before that file could arrive.
TEST(Content, ShippedTransferLimitFitsSlowLinesNotTrickles) {
  const TransferTimeLimit shipped = UpdaterOptions{}.transferLimit;
  EXPECT_GT(shipped.forSize(maxFileSize), std::chrono::seconds(maxFileSize * 8 / 250000));
  EXPECT_LT(shipped.forSize(maxFileSize), std::chrono::seconds(maxFileSize / 80) / 10);
}

TEST(Download, StatusTextAloneAndNoPartFile) {
  UpdateWorld w;
  FaultServer s([](const FaultRequest&) { return FaultServer::status("410 Gone For Good", "bye"); });
  w.start({s.base()}, quick());
  fs::create_directories(w.contentDir() + "/tmp");
  auto r = w.up->download(w.ctx, s.base() + "/x", sha256Hex("x"), 1, w.contentDir() + "/tmp/h.part",
                          w.contentDir() + "/h");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "410 Gone For Good");
  EXPECT_FALSE(fs::exists(w.contentDir() + "/tmp/h.part"));
}

TEST(Download, ReplacesAWrongBlobAndCountsBytes) {
  UpdateWorld w;
  const std::string data(100000, 'd');
  FaultServer s([&](const FaultRequest&) {
    FaultReply r = FaultServer::ok(data);
    r.framing = FaultReply::Framing::chunked;
    r.chunk = 7000;
    return r;
  });
  w.start({s.base()}, quick());
  fs::create_directories(w.contentDir() + "/tmp");
  const std::string fin = w.contentDir() + "/blob";
  writeFile(fin, "short");
  auto r = w.up->download(w.ctx, s.base() + "/x", sha256Hex(data), static_cast<int64_t>(data.size()),
                          w.contentDir() + "/tmp/h.part", fin);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, static_cast<int64_t>(data.size()));
  EXPECT_EQ(slurp(fin), data);
  EXPECT_FALSE(fs::exists(w.contentDir() + "/tmp/h.part"));
}

TEST(Run, CancelledDuringTheFirstWaitMakesNoRequest) {
  UpdateWorld w;
  FaultServer s(w.release(2, v2Files).handler());
  w.start({s.base()}, quick());  // the shipped 4 s
  std::thread t([&] { w.up->Run(w.ctx); });
  w.ctx.cancel();
  t.join();
  EXPECT_TRUE(s.requests().empty());
  EXPECT_EQ(w.state->snapshot().State, UpdatePhase::idle);
}

TEST(Run, ChecksOnScheduleUntilCancelled) {
  UpdateWorld w;
  FaultServer s(w.release(1, v2Files).handler());
  const std::vector<std::string> oneCheck = {"/updates/manifest.json", "/updates/manifest.json.sig"};

  // A long interval: the first check comes after the short first wait, and no other until the
  // interval has run out, however long the test waits.
  UpdaterOptions o = quick();
  o.firstCheck = std::chrono::milliseconds(10);
  o.interval = std::chrono::hours(1);
  w.start({s.base()}, o);
  std::thread t([&] { w.up->Run(w.ctx); });
  ASSERT_TRUE(s.waitForRequests(2));
  const Waited ended = waitUntil(
      "the first check to end", [&] { return w.state->snapshot().State == UpdatePhase::uptodate; },
      [&] { return "state " + std::string(stateText(w.state->snapshot().State)) + ": " + w.state->snapshot().Error; });
  EXPECT_TRUE(ended) << ended;
  const updateSnapshot first = w.state->snapshot();
  EXPECT_EQ(first.State, UpdatePhase::uptodate);
  EXPECT_GT(first.Checked, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(s.targets(), oneCheck);
  w.ctx.cancel();  // ends the wait for the interval at once
  t.join();
  EXPECT_EQ(s.targets(), oneCheck);

  // A long first wait: nothing before it.
  CancelSignal late;
  o.firstCheck = std::chrono::hours(1);
  w.start({s.base()}, o);
  std::thread waiting([&] { w.up->Run(late); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  late.cancel();
  waiting.join();
  EXPECT_EQ(s.targets(), oneCheck);

  // Short waits: check after check, each whole (manifest, then signature) and none overlapping.
  CancelSignal quickRuns;
  o.firstCheck = o.interval = std::chrono::milliseconds(10);
  w.start({s.base()}, o);
  std::thread repeating([&] { w.up->Run(quickRuns); });
  ASSERT_TRUE(s.waitForRequests(8));  // the first run's two, then three more checks
  quickRuns.cancel();
  repeating.join();
  const auto targets = s.targets();
  for (size_t i = 0; i + 1 < targets.size(); i += 2) {
    EXPECT_EQ(std::vector<std::string>(targets.begin() + i, targets.begin() + i + 2), oneCheck) << i;
  }
}

// The disk fills up while the new manifest pair is stored: the stored pair stays the old one,
// whole and verifying, and a restart serves the installed version with its blobs.
TEST(FullDisk, StoringTheManifestPairKeepsTheOldPairWhole) {
  // A baseline of 3,000 files makes a manifest of some 350 KB; each release adds one file.
  std::vector<GameFile> base = {{"index.html", "<p>base</p>"}};
  for (int i = 0; i < 3000; ++i) {
    base.push_back({"levels/level-" + std::to_string(10000 + i) + "-map-data.json", "{\"level\":" + std::to_string(i) + "}"});
  }
  UpdateWorld w(base, 1);
  SmallDisk disk(w.dataDir(), "4m");
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  w.reopen();
  auto release = [&](int64_t version) {
    std::vector<GameFile> files = base;
    files.push_back({"new-" + std::to_string(version) + ".txt", std::string(20000, static_cast<char>('a' + version))});
    return w.release(version, files);
  };
  const SiteFiles v5 = release(5), v6 = release(6);
  {
    FaultServer s(v5.handler());
    w.start({s.base()}, quick());
    auto r = w.up->Check(w.ctx);
    ASSERT_TRUE(r) << r.error().text;
  }
  w.reopen();
  ASSERT_EQ(w.store->loadCur()->m->Version, 5);
  const std::string filler = w.dataDir() + "/filler";

  struct Case {
    std::string name;
    int64_t room;         // bytes left free before the check
    std::string failing;  // the file that finds no room
  };
  const int64_t manifestSize = static_cast<int64_t>(v6.manifest().size());
  const Case cases[] = {
      {"no room for the incoming record", 200 * 1024, w.contentDir() + "/incoming.json"},
      {"no room for the new pair", manifestSize + 150 * 1024, w.contentDir() + "/manifest.json"},
  };
  FaultServer s(v6.handler());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    w.reopen();
    {
      std::ofstream(filler, std::ios::binary) << std::string(static_cast<size_t>(disk.freeBytes() - c.room), 'f');
    }
    w.start({s.base()}, quick());
    auto r = w.up->Check(w.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.failing + ": " + std::strerror(ENOSPC));
    EXPECT_EQ(slurp(w.contentDir() + "/manifest.json"), v5.manifest());
    EXPECT_EQ(slurp(w.contentDir() + "/manifest.json.sig"), v5.files.at("/updates/manifest.json.sig"));
    EXPECT_EQ(w.pendingVersion(), 0);
    for (const auto& name : w.contentWritten()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    fs::remove(filler);
    w.reopen();
    EXPECT_EQ(w.store->loadCur()->m->Version, 5);
    EXPECT_TRUE(w.hasBlob(std::string(20000, 'a' + 5)));
  }
  // With room again, the next check completes.
  w.start({s.base()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(w.pendingVersion(), 6);
}

// The old pair is put back when the new manifest cannot take its name.
TEST(Content, AManifestThatCannotBeStoredPutsTheOldSignatureBack) {
  UpdateWorld w;
  writeFile(w.contentDir() + "/manifest.json.sig", "the old signature");
  writeFile(w.contentDir() + "/manifest.json/in-the-way", "a folder where the manifest goes");
  auto [r, fetched] = checkAgainst(w, w.release(2, v2Files));
  ASSERT_FALSE(r);
  EXPECT_EQ(fetched.size(), v2Files.size());
  EXPECT_EQ(r.error().text, w.contentDir() + "/manifest.json: " + std::strerror(EISDIR));
  EXPECT_EQ(slurp(w.contentDir() + "/manifest.json.sig"), "the old signature");
  for (const auto& name : w.contentWritten()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
  EXPECT_EQ(w.pendingVersion(), 0);
}

// A file larger than the room left: its transfer fails with the file system's text and leaves
// no part file; the other files stay, and with room again only that file is fetched.
TEST(FullDisk, ADownloadThatDoesNotFitFailsAloneAndCompletesLater) {
  UpdateWorld w;
  SmallDisk disk(w.dataDir(), "2m");
  if (!disk.ok()) GTEST_SKIP() << disk.why();
  w.reopen();
  const std::string big(1500 * 1024, 'B');
  SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"small.js", "small"}, {"big.bin", big}});
  FaultServer s(site.handler());
  const std::string filler = w.dataDir() + "/filler";
  {
    std::ofstream(filler, std::ios::binary) << std::string(static_cast<size_t>(disk.freeBytes() - 600 * 1024), 'f');
  }
  w.start({s.base()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  const std::string part = w.contentDir() + "/tmp/" + sha256Hex(big) + ".part";
  EXPECT_EQ(r.error().text, "big.bin: write " + part + ": " + std::strerror(ENOSPC));
  EXPECT_EQ(w.state->snapshot().State, UpdatePhase::error);
  EXPECT_TRUE(w.partFiles().empty());
  EXPECT_FALSE(w.hasBlob(big));
  EXPECT_TRUE(w.hasBlob("small"));
  EXPECT_FALSE(w.manifestStored());
  EXPECT_EQ(w.pendingVersion(), 0);

  fs::remove(filler);
  EXPECT_EQ(checkFetching(w, site), std::vector<std::string>{"big.bin"});
  EXPECT_EQ(w.pendingVersion(), 2);
}

// A link planted at a part file's name is removed, never written through, and never becomes the
// blob; the file it points to stays as it was.
TEST(Download, APartFileIsCreatedAfreshNotThroughALink) {
  UpdateWorld w;
  TempDir outside;
  writeFile(outside / "precious", "not the updater's");
  const std::string data = "the new file";
  SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"a.js", data}});
  FaultServer s(site.handler());
  fs::create_directories(w.contentDir() + "/tmp");
  fs::create_symlink(outside / "precious", w.contentDir() + "/tmp/" + sha256Hex(data) + ".part");
  w.start({s.base()}, quick());
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(slurp(outside / "precious"), "not the updater's");
  const std::string blob = w.store->blobPath(sha256Hex(data));
  EXPECT_FALSE(fs::is_symlink(blob));
  EXPECT_EQ(slurp(blob), data);

  // The same for a single download, as the launcher step makes it (exe + ".new.part").
  const std::string exe = w.t / "app";
  fs::create_symlink(outside / "precious", exe + ".new.part");
  auto n = w.up->download(w.ctx, s.base() + "/play/a.js", sha256Hex(data), static_cast<int64_t>(data.size()),
                          exe + ".new.part", exe + ".new");
  ASSERT_TRUE(n) << n.error().text;
  EXPECT_EQ(slurp(outside / "precious"), "not the updater's");
  EXPECT_FALSE(fs::is_symlink(exe + ".new"));
  EXPECT_EQ(slurp(exe + ".new"), data);
}

// A part file swapped for a link (or another file) during its download never takes the final
// name: the download fails, no blob serves the link's target, and the target is left as it
// was. A link at content/tmp is replaced by a folder of the updater's own.
TEST(Download, APartFileSwappedDuringTheDownloadIsNotRenamedIntoPlace) {
  UpdateWorld w;
  TempDir outside;
  writeFile(outside / "precious", "not the updater's");
  const std::string data = "the new file";
  SiteFiles site = w.release(2, {{"index.html", "<p>v2</p>"}, {"a.js", data}});
  FaultServer s(site.handler());
  fs::create_directories(outside / "elsewhere");
  fs::create_directories(w.contentDir());
  fs::create_symlink(outside / "elsewhere", w.contentDir() + "/tmp");
  UpdaterOptions o = quick();
  o.beforeRename = [&](const std::string& part) {
    if (part.find(sha256Hex(data)) == std::string::npos) return;
    fs::remove(part);
    fs::create_symlink(outside / "precious", part);
  };
  w.start({s.base()}, o);
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "a.js: " + w.contentDir() + "/tmp/" + sha256Hex(data) + ".part: not the file that was written");
  EXPECT_FALSE(fs::exists(fs::symlink_status(w.store->blobPath(sha256Hex(data)))));
  EXPECT_EQ(slurp(outside / "precious"), "not the updater's");
  EXPECT_TRUE(fs::is_empty(outside / "elsewhere"));
  EXPECT_FALSE(fs::is_symlink(w.contentDir() + "/tmp"));
  EXPECT_EQ(w.pendingVersion(), 0);

  // The same for the launcher build's part file: the target's mode is not changed either.
  const std::string exe = w.t / "app";
  fs::permissions(outside / "precious", fs::perms::owner_read | fs::perms::owner_write);
  o.beforeRename = [&](const std::string& part) {
    fs::remove(part);
    fs::create_symlink(outside / "precious", part);
  };
  w.start({s.base()}, o);
  auto n = w.up->download(w.ctx, s.base() + "/play/a.js", sha256Hex(data), static_cast<int64_t>(data.size()),
                          exe + ".new.part", exe + ".new");
  ASSERT_FALSE(n);
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe + ".new")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe + ".new.part")));
  EXPECT_EQ(fs::status(outside / "precious").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Without a swap the check completes.
  o.beforeRename = nullptr;
  w.start({s.base()}, o);
  ASSERT_TRUE(w.up->Check(w.ctx));
  EXPECT_EQ(slurp(w.store->blobPath(sha256Hex(data))), data);
}

// A transfer thread that cannot be started ends the check in the error state instead of the
// process; the threads that did start still fetch every file.
TEST(Content, AThreadThatCannotStartIsTheChecksError) {
  for (int failing : {1, 2}) {
    SCOPED_TRACE(failing);
    UpdateWorld w;
    SiteFiles site = w.release(2, v2Files);
    FaultServer s(site.handler());
    UpdaterOptions o = quick();
    auto started = std::make_shared<std::atomic<int>>(0);
    o.startThread = [started, failing](std::function<void()> work) {
      if (++*started == failing) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      return std::thread(std::move(work));
    };
    w.start({s.base()}, o);
    auto r = w.up->Check(w.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "cannot start a transfer: " + std::string(std::strerror(EAGAIN)));
    EXPECT_EQ(w.state->snapshot().State, UpdatePhase::error);
    EXPECT_EQ(w.pendingVersion(), 0);
    EXPECT_EQ(playTargets(s).size(), failing == 1 ? 0u : v2Files.size());
  }
}

// Killed or closed in the middle of a download: the next start keeps the verified blobs of the
// set being fetched, and the next check fetches only the rest. A newer set replaces it.
TEST(Content, TheSetBeingFetchedSurvivesARestart) {
  UpdateWorld w;
  std::vector<GameFile> files = {{"index.html", "<p>v2</p>"}};
  for (int i = 0; i < 10; ++i) files.push_back({"f/" + std::to_string(i), std::string(3000 + i, 'a' + i)});
  SiteFiles v2 = w.release(2, files);
  v2.put("/play/f/3", FaultServer::status("503 Busy"));
  {
    FaultServer s(v2.handler());
    w.start({s.base()}, quick());
    ASSERT_FALSE(w.up->Check(w.ctx));
  }
  EXPECT_TRUE(fs::exists(w.contentDir() + "/incoming.json"));
  EXPECT_TRUE(fs::exists(w.contentDir() + "/incoming.json.sig"));
  w.reopen();
  EXPECT_EQ(w.store->loadCur()->m->Version, 1);
  for (const auto& f : files) EXPECT_EQ(w.hasBlob(f.data), f.p != "f/3") << f.p;

  v2.overrides.clear();
  EXPECT_EQ(checkFetching(w, v2), std::vector<std::string>{"f/3"});
  // Stored: no incoming record is left.
  EXPECT_FALSE(fs::exists(w.contentDir() + "/incoming.json"));
  EXPECT_FALSE(fs::exists(w.contentDir() + "/incoming.json.sig"));

  // A newer set that fails half-way replaces the record; the next start keeps only its blobs
  // and the served set's.
  std::vector<GameFile> v3Files = {{"index.html", "<p>v3</p>"}, {"g/1", "three"}, {"g/2", "drei"}};
  SiteFiles v3 = w.release(3, v3Files);
  v3.put("/play/g/2", FaultServer::status("503 Busy"));
  {
    FaultServer s(v3.handler());
    w.start({s.base()}, quick());
    ASSERT_FALSE(w.up->Check(w.ctx));
  }
  w.reopen();
  EXPECT_EQ(w.store->loadCur()->m->Version, 2);
  EXPECT_TRUE(w.hasBlob("three"));
  EXPECT_TRUE(w.hasBlob(files[1].data));
  // Once the served set is as new, the record goes at the next start, and the blobs only it named.
  checkFetching(w, w.release(3, {{"index.html", "<p>v3 again</p>"}}));
  w.reopen();
  EXPECT_EQ(w.store->loadCur()->m->Version, 3);
  EXPECT_FALSE(fs::exists(w.contentDir() + "/incoming.json"));
  EXPECT_FALSE(w.hasBlob("three"));
}

// A content area that cannot be taken (here content/lock is a folder): the check still runs and
// ends in the error state with the file system's text, and nothing is fetched.
TEST(Content, AnAreaThatCannotBeTakenIsTheChecksError) {
  UpdateWorld w;
  w.store.reset();
  fs::remove(w.contentDir() + "/lock");
  fs::create_directories(w.contentDir() + "/lock");
  w.reopen();
  ASSERT_FALSE(w.store->ownsArea());
  ASSERT_TRUE(w.store->areaError());
  auto [r, fetched] = checkAgainst(w, w.release(2, v2Files));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, w.contentDir() + "/lock: " + std::strerror(EISDIR));
  EXPECT_EQ(w.state->snapshot().State, UpdatePhase::error);
  EXPECT_TRUE(fetched.empty());
}

}  // namespace
}  // namespace tw
