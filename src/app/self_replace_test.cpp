// The launcher replacing its own executable, as a real process in an app bundle's layout
// (Contents/MacOS/tamblewick beside Contents/Resources): the build is fetched and checked in the
// data folder, nothing but the program is ever in Contents/MacOS, the next start runs the new
// build, which no longer replaces itself; and SIGKILL at many points of a replacement always
// leaves a program under the executable's name and nothing else in the bundle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "testing/child_process.h"
#include "testing/curl_init.h"
#include "testing/files.h"
#include "testing/launcher_fixtures.h"
#include "testing/loopback.h"
#include "build_config.h"
#include "testing/fault_server.h"
#include "testing/update_site.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string buildTarget = "/downloads/tamblewick-2-" + std::string(build::platformKey);

// A release of the baseline game at its own version (so checks have no content step) with the
// version-2 launcher as the build for this platform, served from the publisher's tree by a
// fault server; `buildReply` shapes the answer for the build (its body is the build's bytes).
class Site {
 public:
  Site(const std::string& tree, FaultReply buildReply)
      : tree_(tree), build_(slurp(tree + buildTarget)), buildReply_(std::move(buildReply)),
        server_([this](const FaultRequest& r) {
          if (r.target == buildTarget) {
            FaultReply reply = buildReply_;
            reply.body = build_;
            return reply;
          }
          const std::string path = tree_ + percentDecode(r.target);
          if (r.target.find("..") != std::string::npos || !fs::is_regular_file(path))
            return FaultServer::status("404 Not Found");
          return FaultServer::ok(slurp(path));
        }) {}

  FaultServer& server() { return server_; }
  size_t buildRequests() const {
    size_t n = 0;
    for (const auto& t : server_.targets()) n += t == buildTarget;
    return n;
  }

 private:
  const std::string tree_;
  const std::string build_;
  const FaultReply buildReply_;
  FaultServer server_;  // last: its threads use the fields above
};

// A launcher in serve-only mode, its data folder in the test folder, updating from `base`.
struct Running {
  Child child;
  std::string line;
  // `runAs`: a command that runs the launcher as another user (empty: this test's own).
  Running(const std::string& exe, const TempDir& t, const std::string& base, std::vector<std::string> runAs = {}) {
    fs::create_directories(t / "home");
    EnvChanges env = {"HOME=" + t / "home", "XDG_DATA_HOME", "TAMBLE_DATA_DIR", "TAMBLE_BROWSER", "HTTP_PROXY",
                      "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
    std::vector<std::string> argv = {exe, "-serve-only", "-port=0", "-data-dir", t / "data", "-update-base", base};
    argv.insert(argv.begin(), runAs.begin(), runAs.end());
    child = Child(argv, env);
    line = child.readLine();
  }
  ~Running() { stop(SIGINT); }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  void stop(int sig) {
    if (!child.started()) return;
    ::kill(child.pid(), sig);
    child.finish();
    child = Child();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(urlPort(line)) + path; }
  // The status record once a check has ended (bounded wait; empty when none ended).
  std::string checked() const { return statusAfterCheck(url("/__update")); }
};

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class SelfReplace : public ::testing::Test {
 protected:
  TempDir t;
  std::string app, exe, v1, tree;

  void SetUp() override {
    app = t / "Tamblewick.app";
    exe = app + "/Contents/MacOS/tamblewick";
    v1 = slurp(KEYED_LAUNCHER);
    ASSERT_FALSE(v1.empty());
    writeBaseline(app + "/Contents/Resources");
    installV1();
    tree = t / "site";
    ASSERT_EQ(publishRelease(TAMBLE_PUBLISH_EXE, app + "/Contents/Resources/game", UPDATE_TEST_KEY, tree,
                             {"--version", "1", "--launcher-version", "2", "--launcher-build",
                              std::string(build::platformKey) + "=" + KEYED_LAUNCHER_V2}),
              "");
  }

  // Where the build is fetched and checked, outside the bundle.
  std::string scratch(const char* suffix) const { return t / "data/content/tmp/tamblewick" + suffix; }
  // What is in Contents/MacOS besides the executable.
  std::vector<std::string> inBundle() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app + "/Contents/MacOS"))
      if (e.path().filename() != "tamblewick") out.push_back(e.path().filename());
    return out;
  }
  ino_t inode() const {
    struct stat st {};
    return ::lstat(exe.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Puts the version-1 launcher under the executable's name (in one rename).
  void installV1() {
    writeFile(exe + ".install", v1, 0755);
    fs::rename(exe + ".install", exe);
  }
  std::string version() const { return runProgram({exe, "-version"}).out; }
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const char* s : {".old", ".new", ".new.part"})
      if (present(exe + s)) out.push_back(s);
    return out;
  }
};

TEST_F(SelfReplace, TheNextStartRunsTheNewBuildWhichNoLongerReplacesItself) {
  Site site(tree, FaultReply{});
  {
    // The scheduled check, 4 s after start: one check only (the next is hours away).
    Running l(exe, t, site.server().base());
    ASSERT_GT(urlPort(l.line), 0) << l.line;
    const std::string s = l.checked();
    EXPECT_NE(s.find("\"state\":\"uptodate\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"launcherReady\":true,\"launcherVersion\":2"), std::string::npos) << s;
  }
  EXPECT_EQ(site.buildRequests(), 1u);
  for (const auto& r : site.server().requests()) EXPECT_EQ(r.headers.at("user-agent"), "TamblewickVerdane/1");
  EXPECT_EQ(version(), "2\n");
  EXPECT_EQ(inBundle(), std::vector<std::string>{});  // the previous build went with the swap
  EXPECT_FALSE(present(scratch(".new")));
  // What an earlier launcher, which fetched beside itself, may have left.
  writeFile(exe + ".old", "left by an earlier launcher");
  writeFile(exe + ".new", "left by a cut transfer");
  writeFile(exe + ".new.part", "left by a cut transfer");

  const size_t before = site.server().requests().size();
  Running l(exe, t, site.server().base());
  ASSERT_GT(urlPort(l.line), 0) << l.line;
  EXPECT_EQ(leftovers(), std::vector<std::string>{});  // removed before the address is printed
  const std::string s = l.checked();
  EXPECT_NE(s.find("\"state\":\"uptodate\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"launcherReady\":false,\"launcherVersion\":0"), std::string::npos) << s;
  const auto requests = site.server().requests();
  ASSERT_GT(requests.size(), before);
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].headers.at("user-agent"), "TamblewickVerdane/2");
    EXPECT_NE(requests[i].target, buildTarget);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(version(), "2\n");
}

TEST_F(SelfReplace, AnExecutableThatCannotBeMovedKeepsTheGameRunning) {
  if (runProgram({"chattr", "+i", exe}).status != 0) GTEST_SKIP() << "chattr +i is not available here";
  struct Unlock {
    std::string path;
    ~Unlock() { (void)runProgram({"chattr", "-i", path}); }
  } unlock{exe};
  Site site(tree, FaultReply{});
  Running l(exe, t, site.server().base());
  ASSERT_GT(urlPort(l.line), 0) << l.line;
  const std::string s = l.checked();
  EXPECT_NE(s.find("\"state\":\"error\",\"error\":\"launcher: cannot replace the program here (rename " +
                   scratch(".new") + " " + exe + ": Operation not permitted)\""),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("\"launcherReady\":false"), std::string::npos) << s;
  EXPECT_EQ(httpGet(l.url("/index.html")).status, 200);
  EXPECT_EQ(inBundle(), std::vector<std::string>{});
  EXPECT_FALSE(present(scratch(".new")));
  EXPECT_EQ(version(), "1\n");
}

// Installed where the player may not write (a root-owned folder, as /usr/local/bin): the check
// finds it before it asks for the build, and the game goes on.
TEST_F(SelfReplace, AFolderThePlayerCannotWriteIsFoundBeforeTheBuildIsFetched) {
  std::vector<std::string> runAs;
  const std::string folder = app + "/Contents/MacOS";
  if (::geteuid() == 0) {
    // Root writes everywhere: the launcher runs as the unprivileged user "nobody".
    runAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> probe = runAs;
    probe.push_back("/bin/true");
    if (runProgram(probe).status != 0) GTEST_SKIP() << "setpriv cannot run a program as the user nobody (65534) here";
    fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    for (const char* d : {"data", "home"}) {
      fs::create_directories(t / d);
      fs::permissions(t / d, fs::perms::all);
    }
  } else {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  }
  struct Restore {
    std::string folder;
    ~Restore() { fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add); }
  } restore{folder};
  Site site(tree, FaultReply{});
  Running l(exe, t, site.server().base(), runAs);
  ASSERT_GT(urlPort(l.line), 0) << l.line;
  const std::string s = l.checked();
  const std::string hint =
      "launcher: la mise à jour de l'application ne peut pas s'installer, car son dossier n'est pas modifiable pour "
      "cet utilisateur. Demandez à un administrateur de l'ouvrir une fois pour l'installer, ou placez l'application "
      "dans un dossier qui vous appartient. (" +
      folder + ": Permission denied)";
  EXPECT_NE(s.find("\"state\":\"error\",\"error\":\"" + hint + "\""), std::string::npos) << s;
  EXPECT_NE(s.find("\"launcherReady\":false"), std::string::npos) << s;
  // A check asked for later in the run leaves the program alone without a word.
  EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
  std::string later;
  for (int i = 0; i < 1200 && later.find("\"state\":\"uptodate\"") == std::string::npos; ++i) {
    std::this_thread::sleep_for(milliseconds(50));
    later = httpGet(l.url("/__update")).body;
  }
  EXPECT_NE(later.find("\"state\":\"uptodate\",\"currentVersion\""), std::string::npos) << later;  // no error
  // The run log says it once.
  const std::string log = slurp(t / "data/tamblewick.log");
  EXPECT_NE(log.find("update check: error: " + hint + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find(hint), log.rfind(hint)) << log;
  EXPECT_EQ(site.buildRequests(), 0u);
  EXPECT_EQ(httpGet(l.url("/index.html")).status, 200);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(version(), "1\n");
}

// SIGKILL at many points of a replacement. After each: the executable's name runs (version 1
// or 2), nothing else is in the bundle, and a restart removes what the transfer left in the
// data folder.
TEST_F(SelfReplace, AKillAtAnyPointLeavesAProgramThatRunsAndARestartCleansUp) {
  std::map<std::string, int> seen;  // where the kills landed, by what they left
  auto afterKill = [&](const std::string& how) {
    const std::string v = version();
    EXPECT_TRUE(v == "1\n" || v == "2\n") << how << ": the executable printed \"" << v << "\"";
    EXPECT_EQ(inBundle(), std::vector<std::string>{}) << how;
    std::string where = v == "2\n" ? "swapped" : "not swapped";
    for (const char* suffix : {".new", ".new.part"})
      if (present(scratch(suffix))) where += std::string(" data folder ") + suffix;
    ++seen[where];
    {
      Site quiet(tree, FaultReply{});
      Running restart(exe, t, quiet.server().base());
      EXPECT_GT(urlPort(restart.line), 0) << how << ": no start after the kill; left " << where;
      EXPECT_EQ(inBundle(), std::vector<std::string>{}) << how;
      EXPECT_FALSE(present(scratch(".new")) || present(scratch(".new.part"))) << how;
      restart.stop(SIGKILL);  // before its first check
    }
    if (v != "1\n") installV1();
  };

  // During the transfer: the answer held before its first byte, and stalled part-way.
  for (long long stall : {-1LL, 1LL, 65536LL, 4LL << 20}) {
    SCOPED_TRACE(stall);
    FaultReply r;
    if (stall < 0) {
      r.hold = true;
    } else {
      r.stallAfter = stall;
    }
    Site site(tree, r);
    Running l(exe, t, site.server().base());
    ASSERT_GT(urlPort(l.line), 0) << l.line;
    EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
    ASSERT_TRUE(site.server().waitForRequests(3));  // manifest, signature, build
    for (int i = 0; i < 600 && stall > 0; ++i) {
      if (fs::exists(scratch(".new.part")) && static_cast<long long>(fs::file_size(scratch(".new.part"))) >= stall) break;
      std::this_thread::sleep_for(milliseconds(20));
    }
    if (stall > 0) {
      EXPECT_TRUE(present(scratch(".new.part")));
    }
    l.stop(SIGKILL);
    EXPECT_EQ(version(), "1\n");
    afterKill(stall < 0 ? "held answer" : "stalled answer");
  }

  // Right after the verified rename: killed as soon as the ".new" file appears.
  for (int round = 0; round < 5; ++round) {
    Site site(tree, FaultReply{});
    Running l(exe, t, site.server().base());
    ASSERT_GT(urlPort(l.line), 0) << l.line;
    EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
    const ino_t before = inode();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!present(scratch(".new")) && inode() == before && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    l.stop(SIGKILL);
    afterKill("after the verified rename");
  }

  // Around the swap: checks requested again and again, the process killed at delays after the
  // first transfer began, spread over about two checks' time (measured once here, never
  // asserted).
  milliseconds oneCheck{0};
  {
    Site site(tree, FaultReply{});
    Running l(exe, t, site.server().base());
    ASSERT_GT(urlPort(l.line), 0) << l.line;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
    EXPECT_NE(l.checked().find("\"launcherReady\":true"), std::string::npos);
    oneCheck = std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    l.stop(SIGINT);
    installV1();
  }
  const int rounds = 16;
  for (int round = 0; round < rounds; ++round) {
    const auto delay = oneCheck * 2 * round / rounds + milliseconds(round % 3);
    Site site(tree, FaultReply{});
    Running l(exe, t, site.server().base());
    ASSERT_GT(urlPort(l.line), 0) << l.line;
    std::atomic<bool> stop{false};
    std::thread poke([&] {
      while (!stop) {
        httpGet(l.url("/__check"));
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!present(scratch(".new.part")) && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    std::this_thread::sleep_for(delay);
    l.stop(SIGKILL);
    stop = true;
    poke.join();
    afterKill(std::to_string(delay.count()) + " ms into repeated checks");
  }

  std::string summary;
  for (const auto& [where, n] : seen) summary += where + ": " + std::to_string(n) + "; ";
  std::cout << "kills by what they left (one check took " << oneCheck.count() << " ms): " << summary << "\n";
  RecordProperty("kills", summary);
}

}  // namespace
}  // namespace tw
