// The launcher step against nginx serving a release made by the publisher's tool, with real
// files beside a copy of the keyed launcher (version 1) and the keyed launcher of version 2 as
// the published build; builds that cannot work, signed behind the tool's back; and the swap's
// failure paths with one of its calls made to fail, or the process killed between its steps.
#include "update/launcher_update.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "base/executable_format.h"
#include "base/sha256.h"
#include "base/build_info.h"
#include "testing/executable_fixtures.h"
#include "testing/update_site.h"
#include "testing/update_world.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;

const std::string ourKey = build::platformKey;
const std::string otherKey = ourKey == "darwin-arm64" ? "darwin-amd64" : "darwin-arm64";
const std::string buildUrl = "downloads/tamblewick-2-" + ourKey;

// What the player reads in the status record when the program's folder stops the update.
const std::string translocatedHint =
    "launcher: la mise à jour de l'application ne peut pas s'installer, car macOS l'ouvre depuis une copie en lecture "
    "seule. Placez l'application dans le dossier Applications, puis ouvrez-la depuis ce dossier.";
const std::string unwritableHint =
    "launcher: la mise à jour de l'application ne peut pas s'installer, car son dossier n'est pas modifiable pour cet "
    "utilisateur. Demandez à un administrateur de l'ouvrir une fois pour l'installer, ou placez l'application dans un "
    "dossier qui vous appartient.";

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
    // A program for another platform that trusts the test key, as the publisher's tool wants.
    writeFile(t / "other-build", programFor(otherKey, slurp(UPDATE_TEST_PUB).substr(0, 44)));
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
  EXPECT_EQ(s.State, UpdatePhase::uptodate);
  EXPECT_TRUE(s.LauncherReady);
  EXPECT_EQ(s.LauncherVersion, 2);
  EXPECT_TRUE(s.ContentReady);  // the content step of the same check
}

TEST_F(LauncherUpdate, ASecondCheckOfTheRunFetchesTheInstalledBuildNoMore) {
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  FaultServer recorder(treeHandler());
  start(recorder.base());
  ASSERT_TRUE(w->up->Check(w->ctx));
  const ino_t installed = inode(exe);
  auto r = w->up->Check(w->ctx);
  ASSERT_TRUE(r) << r.error().text;
  const auto targets = recorder.targets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/" + buildUrl), 1);
  EXPECT_EQ(inode(exe), installed);
  EXPECT_EQ(slurp(exe + ".old"), v1);
  EXPECT_EQ(beside(), std::vector<std::string>{"tamblewick.old"});
  auto s = w->state->snapshot();
  EXPECT_EQ(s.State, UpdatePhase::uptodate);
  EXPECT_TRUE(s.LauncherReady);
  EXPECT_EQ(s.LauncherVersion, 2);
}

TEST_F(LauncherUpdate, NoBuildForThisPlatformMeansNoRequestAndNoChange) {
  publish({otherKey + "=" + (t / "other-build")});
  FaultServer recorder(treeHandler());
  start(recorder.base());
  auto r = w->up->Check(w->ctx);
  ASSERT_TRUE(r) << r.error().text;
  for (const auto& target : recorder.targets()) EXPECT_EQ(target.find("/downloads/"), std::string::npos) << target;
  EXPECT_EQ(slurp(exe), v1);
  EXPECT_TRUE(beside().empty());
  auto s = w->state->snapshot();
  EXPECT_EQ(s.State, UpdatePhase::uptodate);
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
    EXPECT_EQ(s.State, UpdatePhase::error);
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
  EXPECT_EQ(w->state->snapshot().State, UpdatePhase::error);
  EXPECT_FALSE(w->state->snapshot().LauncherReady);
  EXPECT_EQ(slurp(exe), v1);
  EXPECT_TRUE(beside().empty());
}

TEST_F(LauncherUpdate, AFolderWhereNothingCanBeWrittenIsFoundBeforeAnyByteIsFetched) {
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  FaultServer recorder(treeHandler());
  start(recorder.base());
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
  // Told once: a later check of the run does not try again.
  auto again = w->up->Check(w->ctx);
  if (::geteuid() != 0) ::chmod((t / "app").c_str(), 0755);
  locked.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, unwritableHint + " (" + t / "app" + ": " + std::strerror(err) + ")");
  for (const auto& target : recorder.targets()) EXPECT_EQ(target.find("/downloads/"), std::string::npos) << target;
  EXPECT_TRUE(again) << again.error().text;
  EXPECT_EQ(w->state->snapshot().State, UpdatePhase::uptodate);
  EXPECT_EQ(w->state->snapshot().Error, "");
  EXPECT_FALSE(w->state->snapshot().LauncherReady);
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
  EXPECT_EQ(s.State, UpdatePhase::error);
  EXPECT_EQ(s.Error, "index.html: 404 Not Found");
  EXPECT_TRUE(s.LauncherReady);
  EXPECT_EQ(s.LauncherVersion, 2);
  EXPECT_EQ(slurp(exe), v2);

  // A later check of the same run: the launcher build installed is not fetched again, and the
  // swap made earlier stays reported.
  r = w->up->Check(w->ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "index.html: 404 Not Found");
  EXPECT_TRUE(w->state->snapshot().LauncherReady);

  // Both steps failing (in a run that has not installed the build yet): the content error
  // first.
  fs::remove(site + "/" + buildUrl);
  start(nginx->httpBase());
  r = w->up->Check(w->ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "index.html: 404 Not Found\nlauncher: 404 Not Found");
  s = w->state->snapshot();
  EXPECT_EQ(s.Error, "index.html: 404 Not Found\nlauncher: 404 Not Found");
  EXPECT_FALSE(s.LauncherReady);
  EXPECT_EQ(slurp(exe), v2);
  EXPECT_EQ(beside(), std::vector<std::string>{"tamblewick.old"});
}

// A published build signed behind the publisher's tool: the manifest of the baseline's own
// version (no content step) with one launcher build for this platform, served from memory.
SiteFiles launcherSite(const UpdateWorld& w, int64_t launcherVersion, const std::string& build) {
  SiteFiles s;
  const GameFile index{"index.html", "<p>v1</p>"};
  const FileEntry e = index.entry();
  const std::string m = "{\"schema\":1,\"version\":1,\"files\":[{\"p\":\"index.html\",\"h\":\"" + e.H + "\",\"s\":" +
                        std::to_string(e.S) + "}],\"launcher\":{\"version\":" + std::to_string(launcherVersion) +
                        ",\"files\":{\"" + ourKey + "\":{\"url\":\"downloads/build-" + std::to_string(launcherVersion) +
                        "\",\"h\":\"" + sha256Hex(build) + "\",\"s\":" + std::to_string(build.size()) + "}}}}";
  s.files["/updates/manifest.json"] = m;
  s.files["/updates/manifest.json.sig"] = w.key.sign(m);
  s.files["/downloads/build-" + std::to_string(launcherVersion)] = build;
  return s;
}

// The names in a folder besides `name`.
std::vector<std::string> namesBeside(const std::string& dir, const std::string& name) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != name) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LauncherBuildCheck, ABuildThatCannotWorkIsRefusedAndTheExecutableStaysAsItWas) {
  const std::string host(hostPlatformKey());
  const std::string otherCpu = host == "linux-arm64" ? "linux-amd64" : "linux-arm64";
  const struct {
    const char* name;
    std::string build;
    std::string error;
  } cases[] = {
      {"a page of the game", "<!doctype html><html><body><p>Verdane</p></body></html>\n",
       "launcher: the published build is an HTML page, not a program for " + host},
      {"a program for another processor", programFor(otherCpu),
       "launcher: the published build is an ELF executable for " + std::string(otherCpu == "linux-arm64" ? "arm64" : "x86-64") +
           ", not a program for " + host},
      {"a program for macOS", programFor("darwin-amd64"),
       "launcher: the published build is a Mach-O executable for x86-64, not a program for " + host},
      {"a program that exits with status 1", slurp("/bin/false"), "launcher: the published build does not start (exit status 1)"},
      {"a program that prints no version", slurp("/bin/true"), "launcher: the published build does not start (printed no version)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateWorld w;
    const std::string exe = w.t / "app/tamblewick";
    writeFile(exe, "the running program", 0755);
    const ino_t before = inode(exe);
    FaultServer server(launcherSite(w, 2, c.build).handler());
    UpdaterOptions o;
    o.proxy = ProxySettings{};
    w.up = newUpdater(*w.store, *w.state, {server.base()}, exe, o);
    auto r = w.up->Check(w.ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.error);
    auto s = w.state->snapshot();
    EXPECT_EQ(s.State, UpdatePhase::error);
    EXPECT_EQ(s.Error, c.error);
    EXPECT_FALSE(s.LauncherReady);
    EXPECT_EQ(inode(exe), before);
    EXPECT_EQ(slurp(exe), "the running program");
    EXPECT_EQ(namesBeside(w.t / "app", "tamblewick"), std::vector<std::string>{});
  }
}

TEST(LauncherBuildCheck, AProgramThatDoesNotAnswerIsKilledAtTheLimit) {
  TempDir t;
  writeFile(t / "tamblewick.new", slurp(HANG_PROGRAM), 0755);  // waits for ever, whatever its arguments
  auto r = checkBuild(t / "tamblewick.new", std::string(hostPlatformKey()), std::chrono::milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "launcher: the published build does not start (no answer within 300 ms)");
  EXPECT_FALSE(present(t / "tamblewick.new"));
}

// Versions are compared with the newest build installed in this run: a replayed older signed
// manifest installs nothing, and no request is made for its build.
TEST(LauncherBuildCheck, NoGoingBackWithinARun) {
  UpdateWorld w;
  const std::string exe = w.t / "app/tamblewick";
  const std::string v1 = slurp(KEYED_LAUNCHER), v2 = slurp(KEYED_LAUNCHER_V2);
  writeFile(exe, v1, 0755);
  // Version 3 is published with the bytes of the version-2 launcher: the launcher installs what
  // was signed, whatever the build prints.
  SiteFiles newer = launcherSite(w, 3, v2), older = launcherSite(w, 2, v1);
  SiteFiles* served = &newer;
  FaultServer server([&](const FaultRequest& req) { return served->handler()(req); });
  UpdaterOptions o;
  o.proxy = ProxySettings{};
  w.up = newUpdater(*w.store, *w.state, {server.base()}, exe, o);
  ASSERT_TRUE(w.up->Check(w.ctx));
  EXPECT_EQ(slurp(exe), v2);
  EXPECT_EQ(w.state->snapshot().LauncherVersion, 3);
  const ino_t installed = inode(exe);

  served = &older;
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  for (const auto& target : server.targets()) EXPECT_NE(target, "/downloads/build-2");
  EXPECT_EQ(inode(exe), installed);
  EXPECT_EQ(slurp(exe + ".old"), v1);
  EXPECT_EQ(w.state->snapshot().LauncherVersion, 3);
  EXPECT_EQ(w.state->snapshot().State, UpdatePhase::uptodate);
}

// An app started where it was downloaded runs from a read-only copy that macOS makes under a
// random path (here a folder that could be written, named as macOS names it): the player is told
// to move the app, before any byte of the build is fetched, and only once in the run.
TEST(LauncherBuildCheck, ATranslocatedAppSaysWhereToMoveItOnce) {
  UpdateWorld w;
  const std::string macos = w.t / "AppTranslocation/4F3C/d/Tamblewick.app/Contents/MacOS";
  const std::string exe = macos + "/tamblewick";
  writeFile(exe, "the running program", 0755);
  FaultServer server(launcherSite(w, 2, slurp(KEYED_LAUNCHER_V2)).handler());
  UpdaterOptions o;
  o.proxy = ProxySettings{};
  w.up = newUpdater(*w.store, *w.state, {server.base()}, exe, o);
  auto r = w.up->Check(w.ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, translocatedHint + " (" + exe + ")");
  EXPECT_EQ(w.state->snapshot().State, UpdatePhase::error);
  EXPECT_EQ(w.state->snapshot().Error, translocatedHint + " (" + exe + ")");

  auto again = w.up->Check(w.ctx);
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(w.state->snapshot().State, UpdatePhase::uptodate);
  EXPECT_EQ(w.state->snapshot().Error, "");
  for (const auto& target : server.targets()) EXPECT_EQ(target.find("/downloads/"), std::string::npos) << target;
  EXPECT_FALSE(w.state->snapshot().LauncherReady);
  EXPECT_EQ(slurp(exe), "the running program");
  EXPECT_EQ(namesBeside(macos, "tamblewick"), std::vector<std::string>{});
}

// A program installed by the system's package manager gets no executable path: the launcher
// step is skipped without a request, an error or a status change.
TEST(LauncherBuildCheck, NoExecutablePathMeansNoLauncherStep) {
  UpdateWorld w;
  FaultServer server(launcherSite(w, 2, slurp(KEYED_LAUNCHER_V2)).handler());
  UpdaterOptions o;
  o.proxy = ProxySettings{};
  w.up = newUpdater(*w.store, *w.state, {server.base()}, "", o);
  auto r = w.up->Check(w.ctx);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/updates/manifest.json", "/updates/manifest.json.sig"}));
  auto s = w.state->snapshot();
  EXPECT_EQ(s.State, UpdatePhase::uptodate);
  EXPECT_EQ(s.Error, "");
  EXPECT_FALSE(s.LauncherReady);
  EXPECT_EQ(s.LauncherVersion, 0);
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
    const ino_t original = inode(exe);
    auto r = swapIntoPlace(exe, exe + ".new", calls);
    std::string error = r ? "" : r.error().text;
    for (size_t at; (at = error.find(exe)) != std::string::npos;) error.replace(at, exe.size(), "E");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(slurp(exe), c.exeAfter == "new" ? "new build" : "old build");
    EXPECT_FALSE(present(exe + ".new"));
    if (c.oldKept) {
      EXPECT_EQ(slurp(exe + ".old"), "old build");
      struct stat st {};
      ASSERT_EQ(::stat((exe + ".old").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      // Where links work, the previous build itself; elsewhere a copy of its bytes.
      const bool linked = std::none_of(c.fail.begin(), c.fail.end(), [](const Failure& f) { return f.call == "link"; });
      EXPECT_EQ(inode(exe + ".old") == original, linked);
    } else {
      EXPECT_FALSE(present(exe + ".old"));
    }
  }
}

TEST(BundleLayout, WhereTheProgramLies) {
  const struct {
    std::string exe;
    bool bundle;
  } cases[] = {
      {"/Applications/Tamblewick.app/Contents/MacOS/tamblewick", true},
      {"Tamblewick.app/Contents/MacOS/tamblewick", true},
      {"/x/AppTranslocation/4F/d/Verdane Games.app/Contents/MacOS/tamblewick", true},
      {"/Applications/.app/Contents/MacOS/tamblewick", false},
      {"/Applications/Tamblewick.app/Contents/MacOS", false},
      {"/Applications/Tamblewick.app/Contents/Resources/tamblewick", false},
      {"/Applications/Tamblewickapp/Contents/MacOS/tamblewick", false},
      {"/home/p/.local/bin/tamblewick", false},
      {"tamblewick", false},
  };
  for (const auto& c : cases) EXPECT_EQ(insideAppBundle(c.exe), c.bundle) << c.exe;
}

// The launcher step for a program in an app bundle, against nginx: the build is fetched and
// checked in the data folder, takes the executable's name, and nothing else is in the bundle,
// on success and on every failure.
TEST_F(LauncherUpdate, InAnAppBundleNothingIsLeftInsideTheBundle) {
  const std::string macos = t / "Tamblewick.app/Contents/MacOS";
  exe = macos + "/tamblewick";
  writeFile(exe, v1, 0755);
  publish({ourKey + "=" + KEYED_LAUNCHER_V2});
  // Each start() makes a new data folder.
  auto scratch = [&] { return w->contentDir() + "/tmp"; };
  auto inBundle = [&] { return namesBeside(macos, "tamblewick"); };
  auto launcherScratch = [&] {
    std::vector<std::string> out;
    if (fs::exists(scratch()))
      for (const auto& e : fs::directory_iterator(scratch()))
        if (e.path().filename().string().rfind("tamblewick", 0) == 0) out.push_back(e.path().filename());
    return out;
  };

  // A transfer cut off, then a build that does not match: nothing in the bundle, nothing kept.
  FaultReply cut;
  cut.cutAfter = 100000;
  {
    FaultServer server(treeHandler(cut));
    start(server.base());
    auto r = w->up->Check(w->ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text.rfind("launcher: ", 0), 0u) << r.error().text;
  }
  EXPECT_EQ(inBundle(), std::vector<std::string>{});
  EXPECT_EQ(launcherScratch(), std::vector<std::string>{});
  EXPECT_EQ(slurp(exe), v1);

  // The part file grows in the data folder, never in the bundle.
  FaultReply stalled;
  stalled.stallAfter = 65536;
  {
    FaultServer server(treeHandler(stalled));
    start(server.base());
    std::thread check([&] { (void)w->up->Check(w->ctx); });
    bool seen = false;
    for (int i = 0; i < 1000 && !seen; ++i) {
      seen = present(scratch() + "/tamblewick.new.part");
      if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(inBundle(), std::vector<std::string>{});
    w->ctx.cancel();
    check.join();
  }
  EXPECT_EQ(launcherScratch(), std::vector<std::string>{});

  // The whole build: it takes the executable's name, and the previous one goes with the rename.
  start(nginx->httpBase());
  const ino_t before = inode(exe);
  auto r = w->up->Check(w->ctx);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(slurp(exe), v2);
  EXPECT_NE(inode(exe), before);
  EXPECT_EQ(versionOf(exe), "2\n");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(inBundle(), std::vector<std::string>{});
  EXPECT_EQ(launcherScratch(), std::vector<std::string>{});
  EXPECT_TRUE(w->state->snapshot().LauncherReady);
  EXPECT_EQ(w->state->snapshot().LauncherVersion, 2);
}

// The bundle's swap alone, with its renames failing as a file system would: the executable's
// name holds the previous build or the new one, and nothing else is in the bundle.
TEST(MoveIntoBundle, LeavesOnlyTheProgramInTheBundle) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, int>> fail;  // the rename from FROM ("fresh" or "copy") fails with errno
    std::string error;  // "E": the executable's path, "F": the new build's
    bool swapped;
  } cases[] = {
      {"one rename", {}, "", true},
      {"data folder on another volume", {{"fresh", EXDEV}}, "", true},
      {"the bundle refuses", {{"fresh", EACCES}}, "launcher: cannot replace the program here (rename F E: Permission denied)",
       false},
      {"a read-only volume", {{"fresh", EROFS}},
       "launcher: cannot replace the program here (rename F E: Read-only file system)", false},
      {"a disk error", {{"fresh", EIO}}, "launcher: rename F E: Input/output error", false},
      {"another volume, then a disk error", {{"fresh", EXDEV}, {"copy", EIO}},
       "launcher: rename E.new E: Input/output error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    const std::string macos = t / "Tamblewick.app/Contents/MacOS";
    const std::string exe = macos + "/tamblewick";
    const std::string fresh = t / "data/content/tmp/tamblewick.new";
    writeFile(exe, "old build", 0755);
    writeFile(fresh, "new build", 0755);
    SwapCalls calls = SwapCalls::system();
    calls.rename = [&](const char* from, const char* to) {
      for (const auto& [which, err] : c.fail) {
        if (from == (which == "fresh" ? fresh : exe + ".new")) {
          errno = err;
          return -1;
        }
      }
      return ::rename(from, to);
    };
    auto r = moveIntoBundle(exe, fresh, calls);
    std::string error = r ? "" : r.error().text;
    for (size_t at; (at = error.find(fresh)) != std::string::npos;) error.replace(at, fresh.size(), "F");
    for (size_t at; (at = error.find(exe)) != std::string::npos;) error.replace(at, exe.size(), "E");
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(slurp(exe), c.swapped ? "new build" : "old build");
    EXPECT_EQ(namesBeside(macos, "tamblewick"), std::vector<std::string>{});
    EXPECT_FALSE(present(fresh));
  }
}

// SIGKILL at each step of a swap on a file system without hard links, in a child process: the
// executable's name always holds a whole program, the previous build or the new one, and only
// the leftovers that the next start removes lie beside it.
TEST(SwapIntoPlace, AKillBetweenStepsWithoutHardLinksLeavesAWholeProgram) {
  struct Point {
    const char* name;
    int beforeRename;  // killed before the rename call of this number (1, 2, ...), 0: not
    int afterRename;   // killed right after the rename call of this number, 0: not
    bool atLink;
  };
  const Point points[] = {
      {"at the link", 0, 0, true},
      {"before the first rename", 1, 0, false},
      {"after the first rename", 0, 1, false},
      {"before the second rename", 2, 0, false},
      {"after the second rename", 0, 2, false},
  };
  for (const auto& p : points) {
    SCOPED_TRACE(p.name);
    TempDir t;
    const std::string exe = t / "tamblewick";
    writeFile(exe, "old build", 0755);
    writeFile(exe + ".new", "new build", 0755);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int renames = 0;
      SwapCalls calls{[&](const char*, const char*) {
                        if (p.atLink) ::raise(SIGKILL);
                        errno = EPERM;  // as on FAT, exFAT or with protected hard links
                        return -1;
                      },
                      [&](const char* from, const char* to) {
                        ++renames;
                        if (renames == p.beforeRename) ::raise(SIGKILL);
                        const int r = ::rename(from, to);
                        if (renames == p.afterRename) ::raise(SIGKILL);
                        return r;
                      }};
      (void)swapIntoPlace(exe, exe + ".new", calls);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    const std::string now = slurp(exe);
    EXPECT_TRUE(now == "old build" || now == "new build") << "the program's name holds \"" << now << "\"";
    for (const auto& name : namesBeside(t.path(), "tamblewick"))
      EXPECT_TRUE(name == "tamblewick.old" || name == "tamblewick.new") << name;
    if (present(exe + ".old")) {
      EXPECT_EQ(slurp(exe + ".old"), "old build");
    }
  }
}

}  // namespace
}  // namespace tw
