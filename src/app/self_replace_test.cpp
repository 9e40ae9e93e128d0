// The launcher replacing its own executable, as a real process in an app bundle's layout
// (Contents/MacOS/tamblewick beside Contents/Resources): what the process adds to the launcher
// step's own tests. The build is fetched and checked in the data folder, and nothing but the
// program is ever in Contents/MacOS. The next start runs the new build, which removes the
// leftovers and no longer replaces itself; a place that cannot be replaced keeps the game
// running and says why in the status record and the log, once; SIGKILL during the build's
// transfer leaves the program as it was and nothing in the bundle.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "testing/child_process.h"
#include "testing/curl_init.h"
#include "testing/files.h"
#include "testing/launcher_fixtures.h"
#include "testing/loopback.h"
#include "base/build_info.h"
#include "testing/fault_server.h"
#include "testing/update_site.h"
#include "testing/wait.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;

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

// The launcher at `exe` in serve-only mode, its data folder s.t/data, updating from `base`;
// `runAs`: a command that runs it as another user (empty: this test's own).
struct Running : Serving {
  Running(const LauncherSandbox& s, const std::string& exe, const std::string& base,
          const std::vector<std::string>& runAs = {})
      : Serving(s, {exe, "-port=0", "-data-dir", s.t / "data", "-update-base", base}, "", runAs) {}
  // The status record once a check has ended.
  StatusRecord checked() const {
    return statusAfterCheck(url("/__update"), [this] { return seen(); });
  }
};

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

class SelfReplace : public ::testing::Test {
 protected:
  LauncherSandbox s;
  const TempDir& t = s.t;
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

  // Puts the version-1 launcher under the executable's name (in one rename).
  void installV1() {
    writeFile(exe + ".install", v1, 0755);
    fs::rename(exe + ".install", exe);
  }
  std::string version() const { return runProgram({exe, "-version"}).out; }
  // Where the build is fetched and checked, outside the bundle.
  std::string scratch(const char* suffix) const { return t / "data/content/tmp/tamblewick" + suffix; }
  // What is in Contents/MacOS besides the executable.
  std::vector<std::string> inBundle() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(app + "/Contents/MacOS"))
      if (e.path().filename() != "tamblewick") out.push_back(e.path().filename());
    return out;
  }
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
    Running l(s, exe, site.server().base());
    ASSERT_GT(l.port(), 0) << l.seen();
    const StatusRecord r = l.checked();
    EXPECT_EQ(r.state, "uptodate") << r.text;
    EXPECT_TRUE(r.launcherReady) << r.text;
    EXPECT_EQ(r.launcherVersion, 2) << r.text;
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
  Running l(s, exe, site.server().base());
  ASSERT_GT(l.port(), 0) << l.seen();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});  // removed before the address is printed
  const StatusRecord r = l.checked();
  EXPECT_EQ(r.state, "uptodate") << r.text;
  EXPECT_FALSE(r.launcherReady) << r.text;
  EXPECT_EQ(r.launcherVersion, 0) << r.text;
  const auto requests = site.server().requests();
  ASSERT_GT(requests.size(), before);
  for (size_t i = before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].headers.at("user-agent"), "TamblewickVerdane/2");
    EXPECT_NE(requests[i].target, buildTarget);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(version(), "2\n");
}

// A place where the program cannot be replaced: the executable made immutable, or installed
// where the player may not write (a root-owned folder, as /usr/local/bin; root writes
// everywhere, so there the launcher runs as the unprivileged user "nobody"). The check ends in
// the error state with the reason (for a folder the player cannot write, in French with what to
// do, once in the run: a later check leaves the program alone without a word), and the game
// goes on. (The launcher step's own tests show that the program and its folder stay as they
// were.)
TEST_F(SelfReplace, APlaceThatCannotBeReplacedKeepsTheGameRunning) {
  const std::string folder = app + "/Contents/MacOS";
  const struct {
    const char* name;
    std::string error;
  } cases[] = {
      {"immovable executable", "launcher: cannot replace the program here (rename " + scratch(".new") + " " + exe +
                                   ": Operation not permitted)"},
      {"folder the player cannot write",
       "launcher: la mise à jour de l'application ne peut pas s'installer, car son dossier n'est pas modifiable pour "
       "cet utilisateur. Demandez à un administrateur de l'ouvrir une fois pour l'installer, ou placez l'application "
       "dans un dossier qui vous appartient. (" +
           folder + ": Permission denied)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(t / "data");  // each case starts with a fresh data folder, of the user it runs as
    std::vector<std::string> runAs;
    std::vector<std::string> undo;  // the command that gives the place back at the end of the case
    if (c.name == std::string("immovable executable")) {
      if (runProgram({"chattr", "+i", exe}).status != 0) {
        std::printf("not tested: chattr +i is not available here\n");
        continue;
      }
      undo = {"chattr", "-i", exe};
    } else if (::geteuid() == 0) {
      runAs = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
      std::vector<std::string> probe = runAs;
      probe.push_back("/bin/true");
      if (runProgram(probe).status != 0) {
        std::printf("not tested: setpriv cannot run a program as the user nobody (65534) here\n");
        continue;
      }
      fs::permissions(t.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
      for (const char* d : {"data", "home"}) {
        fs::create_directories(t / d);
        fs::permissions(t / d, fs::perms::all);
      }
    } else {
      fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
      undo = {"chmod", "u+w", folder};
    }
    struct Undo {
      std::vector<std::string> command;
      ~Undo() {
        if (!command.empty()) (void)runProgram(command);
      }
    } restore{undo};
    Site site(tree, FaultReply{});
    Running l(s, exe, site.server().base(), runAs);
    ASSERT_GT(l.port(), 0) << l.seen();
    const StatusRecord r = l.checked();
    EXPECT_EQ(r.state, "error") << r.text;
    EXPECT_EQ(r.error, c.error) << r.text;
    EXPECT_FALSE(r.launcherReady) << r.text;
    EXPECT_EQ(httpGet(l.url("/index.html")).status, 200);
    EXPECT_EQ(version(), "1\n");
    EXPECT_EQ(inBundle(), std::vector<std::string>{});
    EXPECT_FALSE(present(scratch(".new")));
    if (c.name != std::string("folder the player cannot write")) continue;
    // Said once: a check asked for later in the run ends without an error, and the log holds
    // the hint once.
    EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
    StatusRecord later;
    const Waited quiet = waitUntil(
        "a later check without an error",
        [&] { return (later = statusRecord(l.url("/__update"))).state == "uptodate"; }, [&] { return later.text; });
    EXPECT_TRUE(quiet) << quiet;
    EXPECT_EQ(later.error, "");
    const std::string log = slurp(t / "data/tamblewick.log");
    EXPECT_NE(log.find("update check: error: " + c.error + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find(c.error), log.rfind(c.error)) << log;
  }
}

// SIGKILL during the build's transfer (the answer held before its first byte, or stalled
// part-way): the executable's name runs version 1, nothing is in the bundle, and a restart
// removes the part file in the data folder before it serves. (The launcher step's own tests
// kill a swap between each of its steps.)
TEST_F(SelfReplace, AKillDuringTheTransferLeavesTheProgramAndARestartCleansUp) {
  std::map<std::string, int> seen;  // where the kills landed, by what they left
  // Held, after the first byte, after 64 KiB, and one byte before the build's end.
  const long long lastByte = static_cast<long long>(fs::file_size(KEYED_LAUNCHER_V2)) - 1;
  for (long long stall : {-1LL, 1LL, 65536LL, lastByte}) {
    SCOPED_TRACE(stall);
    FaultReply reply;
    if (stall < 0) {
      reply.hold = true;
    } else {
      reply.stallAfter = stall;
    }
    {
      Site site(tree, reply);
      Running l(s, exe, site.server().base());
      ASSERT_GT(l.port(), 0) << l.seen();
      EXPECT_EQ(httpGet(l.url("/__check")).status, 204);
      ASSERT_TRUE(site.server().waitForRequests(3));  // manifest, signature, build
      if (stall > 0) {
        const Waited w = waitUntil(
            "the first " + std::to_string(stall) + " bytes of the build in its part file",
            [&] {
              return present(scratch(".new.part")) && static_cast<long long>(fs::file_size(scratch(".new.part"))) >= stall;
            },
            [&] { return l.seen(); });
        EXPECT_TRUE(w) << w;
      }
      l.stop(SIGKILL);
    }
    EXPECT_EQ(version(), "1\n");
    EXPECT_EQ(inBundle(), std::vector<std::string>{});
    std::string where;
    for (const char* suffix : {".new", ".new.part"})
      if (present(scratch(suffix))) where += std::string(" data folder ") + suffix;
    ++seen[where.empty() ? "nothing" : where];

    Site quiet(tree, FaultReply{});
    Running restart(s, exe, quiet.server().base());
    EXPECT_GT(restart.port(), 0) << "no start after the kill; left" << where << "\n" << restart.seen();
    EXPECT_EQ(inBundle(), std::vector<std::string>{});
    EXPECT_FALSE(present(scratch(".new")) || present(scratch(".new.part")));
    restart.stop(SIGKILL);  // before its first check
  }
  std::string summary;
  for (const auto& [where, n] : seen) summary += where + ": " + std::to_string(n) + "; ";
  std::cout << "kills by what they left: " << summary << "\n";
  RecordProperty("kills", summary);
}

}  // namespace
}  // namespace tw
