// The updater against nginx serving a release tree made by the publisher's tool, over HTTP
// and over HTTPS with a certificate authority made for the test.
#include <gtest/gtest.h>

#include <filesystem>

#include "testing/update_site.h"
#include "testing/update_world.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;

// Files whose names need escaping in a URL, and text files that nginx compresses.
const std::vector<GameFile> gameV2 = {
    {"index.html", "<!doctype html><p>v2</p>"},
    {"dir with space/a.js", "console.log('a');\n"},
    {"100%.png", "percent"},
    {"q#1?x=y&z.txt", "query and fragment"},
    {"sons/\xc3\xa9t\xc3\xa9.ogg", "summer"},
    {".well-known/data.json", "{\"k\":[" + std::string(200000, '1') + "]}"},
    {"big.js", std::string(300000, 'j')},
};

// A release published into a temporary directory: the constructor writes the game files, makes a
// signing key and runs the publisher over them. A constructor cannot return a failure, so the
// publisher's result stays in error, and each test asserts that it is empty before using the site.
struct Published {
  TempDir t;
  SigningKey key;
  std::string site;
  explicit Published(int64_t version, const std::vector<GameFile>& files) {
    for (const auto& f : files) writeFile(t / ("game/" + f.p), f.data);
    key = makeSigningKey(TAMBLE_PUBLISH_EXE, t / "key.pem");
    site = t / "site";
    error = publishRelease(TAMBLE_PUBLISH_EXE, t / "game", key.pemPath, site,
                           {"--version", std::to_string(version), "--name", "Version " + std::to_string(version)});
  }
  // Declared below the constructor but still initialised before its body runs, so the assignment
  // there is sound.
  std::string error;
};

class UpdateSite : public ::testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so a machine without nginx reports
  // these tests as skipped, not failed.
  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  }
};

TEST_F(UpdateSite, FetchesEveryFileOverHttpAndHttps) {
  Published pub(2, gameV2);
  ASSERT_EQ(pub.error, "");
  ASSERT_EQ(pub.key.pub.size(), 44u);
  TestCa ca(pub.t / "ca");
  ASSERT_TRUE(ca.ok()) << ca.error();
  // Declared after pub, so it is destroyed first, while the directory it serves still exists.
  NginxServer nginx(pub.site, pub.t / "nginx", &ca);
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();

  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    // A new world for each pass: the HTTPS pass starts again from version 1 and cannot succeed on
    // blobs that the HTTP pass fetched.
    UpdateWorld w({{"index.html", "<p>v1</p>"}}, 1, pub.key.pub);
    UpdaterOptions o;
    o.proxy = ProxySettings{};
    if (tls) o.caFile = ca.caFile();
    w.start({tls ? nginx.httpsBase() : nginx.httpBase()}, o);
    auto r = w.up->Check(w.ctx);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(w.pendingVersion(), 2);
    auto pending = w.store->loadPending();
    // Each file is checked twice: its bytes exist as a blob, and its original name, spaces and
    // escapes included, opens to the same bytes through the pending manifest.
    for (const auto& f : gameV2) {
      EXPECT_TRUE(w.hasBlob(f.data)) << f.p;
      auto opened = w.store->open(*pending, f.p);
      ASSERT_TRUE(opened) << f.p;
      EXPECT_EQ(readAll(opened->fd.get()), f.data) << f.p;
    }
    // The stored manifest must equal the published one byte for byte, not merely in meaning.
    EXPECT_EQ(slurp(w.contentDir() + "/manifest.json"), slurp(pub.site + "/updates/manifest.json"));
  }
}

TEST_F(UpdateSite, HttpsIsVerifiedAgainstTheTrustStore) {
  Published pub(2, gameV2);
  ASSERT_EQ(pub.error, "");
  TestCa ca(pub.t / "ca");
  ASSERT_TRUE(ca.ok()) << ca.error();
  NginxServer nginx(pub.site, pub.t / "nginx", &ca);
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
  // Without the test's authority the certificate is refused; then the plain base answers.
  UpdateWorld w({{"index.html", "<p>v1</p>"}}, 1, pub.key.pub);
  UpdaterOptions o;
  o.proxy = ProxySettings{};
  w.start({nginx.httpsBase()}, o);
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this checks that the error begins with
  // the request that failed.
  EXPECT_EQ(r.error().text.rfind("GET " + nginx.httpsBase() + "/updates/manifest.json: ", 0), 0u) << r.error().text;
  EXPECT_NE(r.error().text.find("certificate"), std::string::npos) << r.error().text;

  // The same world is started again with two bases. The first still fails on its certificate, so
  // reaching version 2 shows that the check went on to the second.
  w.start({nginx.httpsBase(), nginx.httpBase()}, o);
  ASSERT_TRUE(w.up->Check(w.ctx));
  EXPECT_EQ(w.pendingVersion(), 2);
}

TEST_F(UpdateSite, LimitsApplyToTheDecodedBytes) {
  Published pub(2, gameV2);
  ASSERT_EQ(pub.error, "");
  NginxServer nginx(pub.site, pub.t / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
  UpdateWorld w({{"index.html", "<p>v1</p>"}}, 1, pub.key.pub);
  UpdaterOptions o;
  o.proxy = ProxySettings{};
  w.start({nginx.httpBase()}, o);
  // nginx sends this file compressed in about a kilobyte; the limit counts what it decodes to.
  const std::string url = nginx.httpBase() + "/play/.well-known/data.json";
  // Index 5 is .well-known/data.json in gameV2; reordering that list would break the match with
  // the URL above.
  const std::string& data = gameV2[5].data;
  // The limit is inclusive: the body is 200008 bytes (6 before the digits, 200000 digits, 2
  // after), and a limit of exactly 200008 lets it through whole.
  auto whole = w.up->get(w.ctx, url, data.size());
  ASSERT_TRUE(whole) << whole.error().text;
  EXPECT_EQ(*whole, data);
  // One byte less, 200007, must fail, although the compressed body is far below that limit.
  auto over = w.up->get(w.ctx, url, data.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text, url + ": bad body");
}

// The published version equals the installed one, 1 against 1, so the check succeeds without
// staging anything.
TEST_F(UpdateSite, NothingNewerIsUpToDate) {
  Published pub(1, {{"index.html", "<p>v1</p>"}});
  ASSERT_EQ(pub.error, "");
  NginxServer nginx(pub.site, pub.t / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();
  UpdateWorld w({{"index.html", "<p>v1</p>"}}, 1, pub.key.pub);
  UpdaterOptions o;
  o.proxy = ProxySettings{};
  // The base ends in a slash here, unlike in the other tests, so the check must also cope with
  // that form.
  w.start({nginx.httpBase() + "/"}, o);
  ASSERT_TRUE(w.up->Check(w.ctx));
  auto s = w.state->snapshot();
  EXPECT_EQ(s.State, UpdatePhase::uptodate);
  EXPECT_FALSE(s.ContentReady);
  // Being up to date must also leave no trace on disk, not just report the right state.
  EXPECT_TRUE(w.contentWritten().empty());
}

}  // namespace
}  // namespace tw
