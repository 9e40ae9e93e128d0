// Content updates seen through the launcher as a real process: no request at all without a
// key or with -no-update; with the test key, a check on /__check against nginx serving a
// release made by the publisher's tool, and the new version at the next load of the index page.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>

#include "testing/child_process.h"
#include "testing/curl_init.h"
#include "testing/files.h"
#include "testing/launcher_fixtures.h"
#include "testing/loopback.h"
#include "testing/small_disk.h"
#include "testing/fault_server.h"
#include "testing/update_site.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;

// A launcher serving the baseline game in s.t/NAME, with its data folder in s.t/NAME-data.
struct Launched : Serving {
  Launched(const LauncherSandbox& s, const std::string& program, const std::string& name,
           const std::vector<std::string>& args)
      : Serving(s, withBaseline(s, program, name, args)), dataDir(s.t / (name + "-data")) {}
  std::string dataDir;
  std::string seen() const { return Serving::seen(dataDir); }

 private:
  static std::vector<std::string> withBaseline(const LauncherSandbox& s, const std::string& program,
                                               const std::string& name, const std::vector<std::string>& args) {
    writeBaseline(s.t / name);
    std::vector<std::string> argv = {program, "-port=0", "-game-root", s.t / name, "-data-dir", s.t / (name + "-data")};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

TEST(ContentUpdates, NoRequestWithoutAKeyOrWithNoUpdate) {
  LauncherSandbox s;
  FaultServer server([](const FaultRequest&) { return FaultServer::status("404 Not Found"); });
  Launched noKey(s, LAUNCHER, "nokey", {"-update-base", server.base()});
  Launched switchedOff(s, KEYED_LAUNCHER, "off", {"-no-update", "-update-base", server.base()});
  for (const Launched* l : {&noKey, &switchedOff}) {
    ASSERT_GT(l->port(), 0) << l->seen();
    EXPECT_EQ(httpGet(l->url("/__check")).status, 204);
  }
  // Past the first scheduled check (4 s after start) and the requested ones: no request is an
  // absence, which only a time can show.
  EXPECT_FALSE(server.waitForRequests(1, std::chrono::seconds(7)));
  for (const Launched* l : {&noKey, &switchedOff}) EXPECT_EQ(statusRecord(l->url("/__update")).state, "idle");
}

TEST(ContentUpdates, ChecksOnRequestAndServesTheNewVersionAtTheNextLoad) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  LauncherSandbox s;
  const TempDir& t = s.t;
  const std::string page2 = "<!doctype html><html><body><p>jeu 2</p></body></html>\n";
  writeFile(t / "game2/index.html", page2);
  writeFile(t / "game2/sons/\xc3\xa9t\xc3\xa9 #1.ogg", "son");
  ASSERT_EQ(publishRelease(TAMBLE_PUBLISH_EXE, t / "game2", UPDATE_TEST_KEY, t / "site",
                           {"--version", "2", "--name", "Deux"}),
            "");
  NginxServer nginx(t / "site", t / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();

  Launched l(s, KEYED_LAUNCHER, "on", {"-update-base", nginx.httpBase() + "/"});
  ASSERT_GT(l.port(), 0) << l.seen();
  EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
  const StatusRecord status = statusAfterCheck(l.url("/__update"), [&] { return l.seen(); });
  EXPECT_EQ(status.state, "uptodate") << status.text;
  EXPECT_TRUE(status.contentReady) << status.text;
  EXPECT_EQ(status.contentVersion, 2) << status.text;
  EXPECT_EQ(status.contentName, "Deux") << status.text;
  // The next load of the index page promotes the new set.
  EXPECT_NE(httpGet(l.url("/index.html")).body.find("<p>jeu 2</p>"), std::string::npos);
  EXPECT_EQ(httpGet(l.url("/sons/%C3%A9t%C3%A9%20%231.ogg")).body, "son");
  const StatusRecord after = statusRecord(l.url("/__update"));
  EXPECT_EQ(after.currentVersion, 2) << after.text;
  EXPECT_FALSE(after.contentReady) << after.text;
}

// A data folder whose content area cannot be taken (content/lock made a folder, or a read-only
// disk): the game is still served, and a check still runs and ends in the error state with the
// file system's text.
TEST(ContentUpdates, AnAreaThatCannotBeWrittenStillChecksAndSaysWhy) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  LauncherSandbox s;
  const TempDir& t = s.t;
  writeFile(t / "game2/index.html", "<!doctype html><html><body><p>jeu 2</p></body></html>\n");
  ASSERT_EQ(publishRelease(TAMBLE_PUBLISH_EXE, t / "game2", UPDATE_TEST_KEY, t / "site", {"--version", "2"}), "");
  NginxServer nginx(t / "site", t / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();

  struct Case {
    std::string name, text;
  };
  for (const Case& c : {Case{"lockfolder", "/content/lock: Is a directory"},
                        Case{"readonly", "/content: Read-only file system"}}) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<SmallDisk> disk;
    if (c.name == "lockfolder") {
      fs::create_directories(t / (c.name + "-data/content/lock"));
    } else {
      disk = std::make_unique<SmallDisk>(t / (c.name + "-data"), "1m", true);
      if (!disk->ok()) {
        std::printf("read-only data folder not tested: %s\n", disk->why().c_str());
        continue;
      }
    }
    Launched l(s, KEYED_LAUNCHER, c.name, {"-update-base", nginx.httpBase()});
    ASSERT_GT(l.port(), 0) << l.seen();
    EXPECT_EQ(httpGet(l.url("/index.html")).status, 200);
    EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
    const StatusRecord status = statusAfterCheck(l.url("/__update"), [&] { return l.seen(); });
    EXPECT_EQ(status.state, "error") << status.text;
    EXPECT_TRUE(status.error.size() >= c.text.size() &&
                status.error.compare(status.error.size() - c.text.size(), c.text.size(), c.text) == 0)
        << status.text;
  }
}

}  // namespace
}  // namespace tw
