// The launcher step against nginx serving a release made by the publisher's tool, with real
// files beside a copy of the keyed launcher (version 1) and the keyed launcher of version 2 as
// the published build; and the swap's failure paths with one of its calls made to fail.
#include "update/launcher_update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

#include "build_config.h"
#include "testing/update_site.h"
#include "testing/update_world.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;

const std::string ourKey = build::platformKey;
const std::string otherKey = ourKey == "linux-amd64" ? "darwin-arm64" : "linux-amd64";
const std::string buildUrl = "downloads/tamblewick-2-" + ourKey;

bool present(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

ino_t inode(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// What `exe -version` prints.
std::string versionOf(const std::string& exe) { return runProgram({exe, "-version"}).out; }

// chattr +i for the scope; ok() is false where that cannot be done (not root, no chattr, a
// file system without the flag).
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) { ok_ = runProgram({"chattr", "+i", path_}).status == 0; }
  ~Immutable() {
    if (ok_) (void)runProgram({"chattr", "-i", path_});
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

class LauncherUpdate : public ::testing::Test {
 protected:
  TempDir t;
  std::string exe;  // a copy of the version-1 launcher
  std::string v1, v2;
  std::string site;
  std::unique_ptr<NginxServer> nginx;
  std::unique_ptr<UpdateWorld> w;

  void SetUp() override {
    if (!NginxServer::available()) GTEST_SKIP() << "nginx is not installed";
    v1 = slurp(KEYED_LAUNCHER);
    v2 = slurp(KEYED_LAUNCHER_V2);
    ASSERT_FALSE(v1.empty());
    ASSERT_NE(v1, v2);
    exe = t / "app/tamblewick";
    writeFile(exe, v1, 0755);
    writeFile(t / "game2/index.html", "<p>v2</p>");
    site = t / "site";
  }

  // Publishes game version 2 with launcher builds of version 2 (KEY=PATH each), serves it with
  // nginx and makes an updater whose own path is `exe`.
  void publish(const std::vector<std::string>& builds) {
    std::vector<std::string> args = {"--version", "2", "--launcher-version", "2"};
    for (const auto& b : builds) args.insert(args.end(), {"--launcher-build", b});
    ASSERT_EQ(publishRelease(TAMBLE_PUBLISH_EXE, t / "game2", UPDATE_TEST_KEY, site, args), "");
    nginx = std::make_unique<NginxServer>(site, t / "nginx");
    ASSERT_TRUE(nginx->ok()) << nginx->errorLog();
    start(nginx->httpBase());
  }

  void start(const std::string& base) {
    std::string pub = slurp(UPDATE_TEST_PUB);
    pub.erase(pub.find_last_not_of(" \n") + 1);
    w = std::make_unique<UpdateWorld>(std::vector<GameFile>{{"index.html", "<p>v1</p>"}}, 1, pub);
    UpdaterOptions o;
    o.proxy = ProxySettings{};
    w->up = newUpdater(*w->store, *w->state, {base}, exe, o);
  }

  // The published tree from a server of our own, which records every request; `build`
  // replaces the answer for this platform's build (its body is then the build's bytes).
  FaultServer::Handler treeHandler(std::optional<FaultReply> build = std::nullopt) const {
    return [site = site, build, v2 = v2](const FaultRequest& req) {
      if (build && req.target == "/" + buildUrl) {
        FaultReply r = *build;
        r.body = v2;
        return r;
      }
      const std::string path = site + percentDecode(req.target);
      if (req.target.find("..") != std::string::npos || !fs::is_regular_file(path))
        return FaultServer::status("404 Not Found");
      return FaultServer::ok(slurp(path));
    };
  }

  // The names in the executable's folder besides the executable.
  std::vector<std::string> beside() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(t / "app"))
      if (e.path().filename() != "tamblewick") out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(LauncherUpdate, SwapsTheBuildInAndKeepsThePreviousOneAsOld) {
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  auto r = w->up->Check(w->ctx);
  ASSERT_TRUE(r) << r.error().text;

  EXPECT_EQ(slurp(exe), v2);
  EXPECT_EQ(slurp(exe + ".old"), v1);
  EXPECT_EQ(beside(), std::vector<std::string>{"tamblewick.old"});
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(versionOf(exe), "2\n");
  EXPECT_EQ(versionOf(exe + ".old"), "1\n");

  auto s = w->state->snapshot();
  EXPECT_EQ(s.State, "uptodate");
  EXPECT_TRUE(s.LauncherReady);
  EXPECT_EQ(s.LauncherVersion, 2);
  EXPECT_TRUE(s.ContentReady);  // the content step of the same check
}

TEST_F(LauncherUpdate, EveryCheckOfTheRunSwapsAgain) {
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  ASSERT_TRUE(w->up->Check(w->ctx));
  const ino_t first = inode(exe);
  auto r = w->up->Check(w->ctx);
  ASSERT_TRUE(r) << r.error().text;
  // The build that the first check installed is now the ".old" one; a fresh download took
  // the executable's name.
  EXPECT_EQ(inode(exe + ".old"), first);
  EXPECT_NE(inode(exe), first);
  EXPECT_EQ(slurp(exe), v2);
  EXPECT_EQ(slurp(exe + ".old"), v2);
  EXPECT_EQ(beside(), std::vector<std::string>{"tamblewick.old"});
  auto s = w->state->snapshot();
  EXPECT_EQ(s.State, "uptodate");
  EXPECT_TRUE(s.LauncherReady);
}

TEST_F(LauncherUpdate, NoBuildForThisPlatformMeansNoRequestAndNoChange) {
  publish({otherKey + "=" + KEYED_LAUNCHER_V2});
  FaultServer recorder(treeHandler());
  start(recorder.base());
  auto r = w->up->Check(w->ctx);
  ASSERT_TRUE(r) << r.error().text;
  for (const auto& target : recorder.targets()) EXPECT_EQ(target.find("/downloads/"), std::string::npos) << target;
  EXPECT_EQ(slurp(exe), v1);
  EXPECT_TRUE(beside().empty());
  auto s = w->state->snapshot();
  EXPECT_EQ(s.State, "uptodate");
  EXPECT_FALSE(s.LauncherReady);
  EXPECT_EQ(s.LauncherVersion, 0);
}

TEST_F(LauncherUpdate, ABuildThatDoesNotMatchLeavesNothingBesideTheExecutable) {
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  const std::string served = site + "/" + buildUrl;
  std::string flipped = v2;
  flipped[flipped.size() / 2] ^= 1;
  const struct {
    const char* name;
    std::string body;  // empty: no file on the server
    std::string error;
  } cases[] = {
      {"other bytes of the right size", flipped, "launcher: size or sha256 does not match the signed manifest"},
      {"one byte more", v2 + "x", "launcher: size or sha256 does not match the signed manifest"},
      {"one byte less", v2.substr(0, v2.size() - 1), "launcher: size or sha256 does not match the signed manifest"},
      {"not on the server", "", "launcher: 404 Not Found"},
  };
  const ino_t before = inode(exe);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(served);
    if (!c.body.empty()) writeFile(served, c.body);
    auto r = w->up->Check(w->ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    auto s = w->state->snapshot();
    EXPECT_EQ(s.State, "error");
    EXPECT_EQ(s.Error, c.error);  // the content step of the first check succeeded
    EXPECT_FALSE(s.LauncherReady);
    EXPECT_EQ(inode(exe), before);
    EXPECT_EQ(slurp(exe), v1);
    EXPECT_TRUE(beside().empty());
  }
}

TEST_F(LauncherUpdate, ATransferCutOffLeavesNoPartFile) {
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  FaultReply cut;
  cut.cutAfter = 100000;  // the announced length is the whole build's
  FaultServer server(treeHandler(cut));
  start(server.base());
  auto r = w->up->Check(w->ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text.rfind("launcher: ", 0), 0u) << r.error().text;
  EXPECT_EQ(slurp(exe), v1);
  EXPECT_TRUE(beside().empty());
}

TEST_F(LauncherUpdate, AnExecutableThatCannotBeMovedStaysAsItWas) {
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  Immutable locked(exe);
  if (!locked.ok()) GTEST_SKIP() << "chattr +i is not available here (it needs root and a file system with the flag)";
  // New files can still be made beside it.
  writeFile(t / "app/probe", "x");
  fs::remove(t / "app/probe");

  auto r = w->up->Check(w->ctx);
  ASSERT_FALSE(r);
  const std::string want =
      "launcher: cannot replace the program here (rename " + exe + " " + exe + ".old: " + std::strerror(EPERM) + ")";
  EXPECT_EQ(r.error().text, want);
  EXPECT_EQ(w->state->snapshot().Error, want);
  EXPECT_EQ(w->state->snapshot().State, "error");
  EXPECT_FALSE(w->state->snapshot().LauncherReady);
  EXPECT_EQ(slurp(exe), v1);
  EXPECT_TRUE(beside().empty());
}

TEST_F(LauncherUpdate, AFolderWhereNothingCanBeWrittenStaysAsItWas) {
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  // Permissions do not stop root; the immutable flag on the folder does.
  std::unique_ptr<Immutable> locked;
  int err = EACCES;
  if (::geteuid() == 0) {
    locked = std::make_unique<Immutable>(t / "app");
    if (!locked->ok()) GTEST_SKIP() << "chattr +i is not available here";
    err = EPERM;
  } else {
    ASSERT_EQ(::chmod((t / "app").c_str(), 0555), 0);
  }
  auto r = w->up->Check(w->ctx);
  if (::geteuid() != 0) ::chmod((t / "app").c_str(), 0755);
  locked.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "launcher: open " + exe + ".new.part: " + std::strerror(err));
  EXPECT_EQ(w->state->snapshot().State, "error");
  EXPECT_EQ(slurp(exe), v1);
  EXPECT_TRUE(beside().empty());
}

TEST_F(LauncherUpdate, AContentFailureDoesNotStopTheLauncherStep) {
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  fs::remove(site + "/play/index.html");
  auto r = w->up->Check(w->ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "index.html: 404 Not Found");
  auto s = w->state->snapshot();
  EXPECT_EQ(s.State, "error");
  EXPECT_EQ(s.Error, "index.html: 404 Not Found");
  EXPECT_TRUE(s.LauncherReady);
  EXPECT_EQ(s.LauncherVersion, 2);
  EXPECT_EQ(slurp(exe), v2);

  // Both steps failing: the content error first; the launcher build swapped in earlier stays
  // reported.
  fs::remove(site + "/" + buildUrl);
  r = w->up->Check(w->ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "index.html: 404 Not Found\nlauncher: 404 Not Found");
  s = w->state->snapshot();
  EXPECT_EQ(s.Error, "index.html: 404 Not Found\nlauncher: 404 Not Found");
  EXPECT_TRUE(s.LauncherReady);
  EXPECT_EQ(slurp(exe), v2);
  EXPECT_EQ(beside(), std::vector<std::string>{"tamblewick.old"});
}

// The swap alone, with one of its calls failing as a file system would.
TEST(SwapIntoPlace, KeepsAWholeProgramUnderTheNameOnEveryPath) {
  struct Failure {
    std::string call;  // "link" or "rename"
    std::string from, to;  // suffixes of the names it is called with: "", ".new", ".old"
    int err;
  };
  const struct {
    const char* name;
    std::vector<Failure> fail;
    std::string error;   // empty: success; "E" stands for the executable's path
    std::string exeAfter;  // "old" or "new"
    bool oldKept;
  } cases[] = {
      {"links work", {}, "", "new", true},
      {"no links across devices", {{"link", "", ".old", EXDEV}}, "", "new", true},
      {"no links on this file system", {{"link", "", ".old", EPERM}}, "", "new", true},
      {"links not supported", {{"link", "", ".old", ENOTSUP}}, "", "new", true},
      {"too many links", {{"link", "", ".old", EMLINK}}, "", "new", true},
      {"folder refuses the link", {{"link", "", ".old", EACCES}},
       "launcher: cannot replace the program here (link E E.old: Permission denied)", "old", false},
      {"new build cannot take the name", {{"rename", ".new", "", EIO}}, "launcher: rename E.new E: Input/output error",
       "old", false},
      {"no links, program cannot move", {{"link", "", ".old", EPERM}, {"rename", "", ".old", EPERM}},
       "launcher: cannot replace the program here (rename E E.old: Operation not permitted)", "old", false},
      {"no links, new build cannot take the name", {{"link", "", ".old", EPERM}, {"rename", ".new", "", EIO}},
       "launcher: rename E.new E: Input/output error", "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string exe = t / "tamblewick";
    writeFile(exe, "old build", 0755);
    writeFile(exe + ".new", "new build", 0755);
    writeFile(exe + ".old", "build before the old one");
    auto call = [&](const std::string& which, auto real) {
      return [&, which, real](const char* from, const char* to) {
        for (const auto& f : c.fail) {
          if (f.call == which && from == exe + f.from && to == exe + f.to) {
            errno = f.err;
            return -1;
          }
        }
        return real(from, to);
      };
    };
    SwapCalls calls{call("link", ::link), call("rename", ::rename)};
    auto r = swapIntoPlace(exe, exe + ".new", calls);
    std::string error = r ? "" : r.error().text;
    for (size_t at; (at = error.find(exe)) != std::string::npos;) error.replace(at, exe.size(), "E");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(slurp(exe), c.exeAfter == "new" ? "new build" : "old build");
    EXPECT_FALSE(present(exe + ".new"));
    if (c.oldKept) {
      EXPECT_EQ(slurp(exe + ".old"), "old build");
    } else {
      EXPECT_FALSE(present(exe + ".old"));
    }
  }
}

}  // namespace
}  // namespace tw
