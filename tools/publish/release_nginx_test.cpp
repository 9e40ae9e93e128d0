// The update base that `release` writes is served by nginx as it is: no rewriting, no index
// file, no configuration beyond a root folder.
#include <gtest/gtest.h>

#include "manifest/manifest.h"
#include "testing/child_process.h"
#include "testing/executable_fixtures.h"
#include "testing/files.h"
#include "testing/loopback.h"
#include "testing/update_site.h"

namespace tw {
namespace {

using testing::TempDir;
using testing::writeFile;

// GET over HTTP/1.0; the status line and the body.
std::pair<std::string, std::string> get(int port, const std::string& target) {
  testing::Client c(port);
  testing::Reply r = c.request("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
  if (!r.ok) return {"", ""};
  return {r.statusLine, r.body};
}


TEST(ReleaseNginx, ServesTheTreeAsItIs) {
  if (testing::runProgram({"nginx", "-v"}).status != 0) GTEST_SKIP() << "nginx is not installed";
  TempDir t;
  const std::string g = t / "game";
  writeFile(g + "/index.html", "<!doctype html>");
  writeFile(g + "/.well-known/assetlinks.json", "[]");
  writeFile(g + "/dir with space/\xc3\xa9t\xc3\xa9 #1.js", "summer");
  writeFile(g + "/100%.png", "percent");
  auto key = testing::runProgram({TAMBLE_PUBLISH_EXE, "keygen", t / "key.pem"});
  ASSERT_EQ(key.status, 0) << key.err;
  const std::string build = testing::programFor("darwin-amd64", key.out.substr(0, 44));
  writeFile(t / "build", build);
  auto r = testing::runProgram({TAMBLE_PUBLISH_EXE, "release", g, t / "key.pem", t / "site", "--version", "3",
                              "--launcher-version", "2", "--launcher-build", "darwin-amd64=" + (t / "build")});
  ASSERT_EQ(r.status, 0) << r.err;

  testing::NginxServer nginx(t / "site", t / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();

  auto manifest = get(nginx.httpPort(), "/updates/manifest.json");
  EXPECT_EQ(manifest.first, "HTTP/1.1 200 OK");
  EXPECT_EQ(manifest.second, testing::slurp(t / "site/updates/manifest.json"));
  auto sig = get(nginx.httpPort(), "/updates/manifest.json.sig");
  EXPECT_EQ(sig.first, "HTTP/1.1 200 OK");
  EXPECT_TRUE(verifyManifest(manifest.second, sig.second, key.out.substr(0, 44)).ok());

  // Every file at "/play/" and its path, percent-encoded where a URL path needs it.
  struct Case {
    std::string target, body;
  };
  const Case cases[] = {
      {"/play/index.html", "<!doctype html>"},
      {"/play/.well-known/assetlinks.json", "[]"},
      {"/play/dir%20with%20space/%C3%A9t%C3%A9%20%231.js", "summer"},
      {"/play/100%25.png", "percent"},
      {"/downloads/tamblewick-2-darwin-amd64", build},
  };
  for (const auto& c : cases) {
    auto got = get(nginx.httpPort(), c.target);
    EXPECT_EQ(got.first, "HTTP/1.1 200 OK") << c.target;
    EXPECT_EQ(got.second, c.body) << c.target;
  }
}

}  // namespace
}  // namespace tw
