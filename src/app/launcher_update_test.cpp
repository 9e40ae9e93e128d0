// The launcher as a real process with updating on and off: no request at all without a key
// or with -no-update; with the test key, a check on /__check against nginx serving a release
// made by the publisher's tool, and the new version at the next load of the index page.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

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

// A launcher in serve-only mode with a clean environment (no proxy, HOME in the test folder).
struct Launched {
  Child child;
  std::string line;
  Launched(const std::string& program, const TempDir& t, const std::string& name, std::vector<std::string> args) {
    fs::create_directories(t / "home");
    EnvChanges env = {"HOME=" + t / "home", "XDG_DATA_HOME", "TAMBLE_DATA_DIR", "TAMBLE_BROWSER", "HTTP_PROXY",
                      "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
    writeBaseline(t / name);
    args.insert(args.begin(), {program, "-serve-only", "-port=0", "-game-root", t / name, "-data-dir", t / (name + "-data")});
    child = Child(args, env);
    line = child.readLine();
  }
  ~Launched() {
    ::kill(child.pid(), SIGINT);
    child.finish();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(urlPort(line)) + path; }
};

TEST(LauncherUpdates, NoRequestWithoutAKeyOrWithNoUpdate) {
  TempDir t;
  FaultServer server([](const FaultRequest&) { return FaultServer::status("404 Not Found"); });
  Launched noKey(LAUNCHER, t, "nokey", {"-update-base", server.base()});
  Launched switchedOff(KEYED_LAUNCHER, t, "off", {"-no-update", "-update-base", server.base()});
  for (const Launched* l : {&noKey, &switchedOff}) {
    ASSERT_GT(urlPort(l->line), 0) << l->line;
    EXPECT_EQ(httpGet(l->url("/__check")).status, 204);
  }
  // Past the first scheduled check (4 s after start) and the requested ones.
  EXPECT_FALSE(server.waitForRequests(1, std::chrono::seconds(7)));
  for (const Launched* l : {&noKey, &switchedOff})
    EXPECT_NE(httpGet(l->url("/__update")).body.find("\"state\":\"idle\""), std::string::npos);
}

TEST(LauncherUpdates, ChecksOnRequestAndServesTheNewVersionAtTheNextLoad) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  TempDir t;
  const std::string page2 = "<!doctype html><html><body><p>jeu 2</p></body></html>\n";
  writeFile(t / "game2/index.html", page2);
  writeFile(t / "game2/sons/\xc3\xa9t\xc3\xa9 #1.ogg", "son");
  ASSERT_EQ(publishRelease(TAMBLE_PUBLISH_EXE, t / "game2", UPDATE_TEST_KEY, t / "site",
                           {"--version", "2", "--name", "Deux"}),
            "");
  NginxServer nginx(t / "site", t / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();

  Launched l(KEYED_LAUNCHER, t, "on", {"-update-base", nginx.httpBase() + "/"});
  ASSERT_GT(urlPort(l.line), 0) << l.line;
  EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
  std::string status;
  for (int i = 0; i < 600 && status.find("\"state\":\"uptodate\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    status = httpGet(l.url("/__update")).body;
  }
  EXPECT_NE(status.find("\"contentReady\":true,\"contentVersion\":2,\"contentName\":\"Deux\""), std::string::npos)
      << status;
  // The next load of the index page promotes the new set.
  EXPECT_NE(httpGet(l.url("/index.html")).body.find("<p>jeu 2</p>"), std::string::npos);
  EXPECT_EQ(httpGet(l.url("/sons/%C3%A9t%C3%A9%20%231.ogg")).body, "son");
  EXPECT_NE(httpGet(l.url("/__update")).body.find("\"currentVersion\":2,\"contentReady\":false"), std::string::npos);
}

// A data folder whose content area cannot be taken (content/lock made a folder, or a read-only
// disk): the game is still served, and a check still runs and ends in the error state with the
// file system's text.
TEST(LauncherUpdates, AnAreaThatCannotBeWrittenStillChecksAndSaysWhy) {
  if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
  TempDir t;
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
    Launched l(KEYED_LAUNCHER, t, c.name, {"-update-base", nginx.httpBase()});
    ASSERT_GT(urlPort(l.line), 0) << l.line;
    EXPECT_EQ(httpGet(l.url("/index.html")).status, 200);
    EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
    std::string status;
    for (int i = 0; i < 600 && status.find("\"state\":\"error\"") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      status = httpGet(l.url("/__update")).body;
    }
    EXPECT_NE(status.find("\"state\":\"error\""), std::string::npos) << status;
    EXPECT_NE(status.find(c.text + "\""), std::string::npos) << status;
    EXPECT_EQ(status.find("\"checked\":0"), std::string::npos) << status;
  }
}

}  // namespace
}  // namespace tw
