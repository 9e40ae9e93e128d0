// The Linux install: `cmake --install` of this build into a temporary prefix puts each file in
// its place and nothing else; the launcher started from there finds its game, serves it, takes a
// content update from nginx and, in a per-user install, replaces itself. A package-managed
// install (root-owned, with the marker the .deb carries) started by an unprivileged player
// takes the content update into the player's data folder and asks for no launcher build.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "base/build_info.h"
#include "manifest/manifest.h"
#include "testing/child_process.h"
#include "testing/curl_init.h"
#include "testing/files.h"
#include "testing/launcher_fixtures.h"
#include "testing/loopback.h"
#include "testing/update_site.h"
#include "testing/wait.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

const std::string buildDir = TAMBLE_BINARY_DIR;
const std::string sourceDir = TAMBLE_SOURCE_DIR;
const std::string iconDir = TAMBLE_APP_ICON_DIR;
// The build's id ("tamblewick" for the demo): the name of every installed file.
const std::string id = build::appId;
const std::string buildTarget = "downloads/tamblewick-2-" + std::string(build::platformKey);

// `cmake --install` of this build into `prefix`; with a component, only that component.
Outcome install(const std::string& prefix, const std::string& component = "") {
  std::vector<std::string> argv = {TAMBLE_CMAKE_COMMAND, "--install", buildDir, "--prefix", prefix};
  if (!component.empty()) argv.insert(argv.end(), {"--component", component});
  return runProgram(argv);
}

// Every file and link below `root`, by relative path.
std::set<std::string> filesBelow(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory() || e.is_symlink()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

// The value of `key` in the desktop entry's text; empty when absent.
std::string entryValue(const std::string& entry, const std::string& key) {
  size_t at = entry.find("\n" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  return entry.substr(at, entry.find('\n', at) - at);
}

// The installed game with a new title, released as version 2 with the version-2 launcher.
void publishVersion2(const TempDir& t, const std::string& prefix) {
  fs::copy(prefix + "/share/tamblewick/game", t / "game2", fs::copy_options::recursive);
  std::string index = slurp(t / "game2/index.html");
  const std::string title = "<title>Verdane : la cueillette</title>";
  ASSERT_NE(index.find(title), std::string::npos) << index;
  index.replace(index.find(title), title.size(), "<title>Verdane 2</title>");
  writeFile(t / "game2/index.html", index);
  ASSERT_EQ(publishRelease(TAMBLE_PUBLISH_EXE, t / "game2", UPDATE_TEST_KEY, t / "site",
                           {"--version", "2", "--launcher-version", "2", "--launcher-build",
                            std::string(build::platformKey) + "=" + KEYED_LAUNCHER_V2}),
            "");
}

// The installed launcher, serve-only, with the player's home in the test folder (its data then
// goes to the default data folder there) and no proxy; `prefix` runs it as another user.
struct Started {
  Child child;
  std::string line;
  Started(const std::string& exe, const std::string& home, const std::string& base,
          const std::vector<std::string>& prefix = {}) {
    EnvChanges env = {"HOME=" + home, "XDG_DATA_HOME", "TAMBLE_DATA_DIR", "TAMBLE_BROWSER", "HTTP_PROXY",
                      "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {exe, "-serve-only", "-port=0", "-update-base", base});
    child = Child(argv, env);
    line = child.readLine();
  }
  ~Started() {
    if (child.started()) ::kill(child.pid(), SIGINT);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(urlPort(line)) + path; }
  // The status record once the first check has ended.
  StatusRecord checked() const { return statusAfterCheck(url("/__update")); }
};

bool isPng(const std::string& data, unsigned size) {
  auto be32 = [&](size_t at) {
    return (unsigned(uint8_t(data[at])) << 24) | (unsigned(uint8_t(data[at + 1])) << 16) |
           (unsigned(uint8_t(data[at + 2])) << 8) | unsigned(uint8_t(data[at + 3]));
  };
  return data.size() > 24 && data.compare(0, 8, "\x89PNG\r\n\x1a\n") == 0 && be32(16) == size && be32(20) == size;
}

TEST(LinuxInstall, PutsEachFileInItsPlaceAndNothingElse) {
  TempDir t;
  const std::string p = t / "prefix";
  auto r = install(p);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const std::string program = "bin/" + id, share = "share/" + id, entryFile = "share/applications/" + id + ".desktop";
  std::set<std::string> want = {program, share + "/baseline.json", entryFile};
  for (const auto& f : filesBelow(buildDir + "/linux-share/game")) want.insert(share + "/game/" + f);
  std::vector<unsigned> sizes;
  for (const auto& f : filesBelow(iconDir)) {
    sizes.push_back(std::stoul(f));
    want.insert("share/icons/hicolor/" + f.substr(0, f.find('.')) + "x" + f.substr(0, f.find('.')) +
                "/apps/" + id + ".png");
  }
  EXPECT_EQ(filesBelow(p), want);

  struct stat st {};
  ASSERT_EQ(::stat((p + "/" + program).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(slurp(p + "/" + program), slurp(TAMBLE_LAUNCHER_EXE));
  for (const auto& f : want) {
    if (f == program) continue;
    ASSERT_EQ(::stat((p + "/" + f).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u) << f;
  }

  // The baseline describes the installed game, file by file.
  auto m = parseManifest(slurp(p + "/" + share + "/baseline.json"));
  ASSERT_TRUE(m) << m.error().text;
  size_t gameFiles = 0;
  for (const auto& f : want) gameFiles += f.rfind(share + "/game/", 0) == 0;
  EXPECT_EQ((*m)->Files.size(), gameFiles);
  for (const auto& f : (*m)->Files) EXPECT_EQ(sha256Hex(slurp(p + "/" + share + "/game/" + f.P)), f.H) << f.P;
  EXPECT_EQ(slurp(p + "/" + share + "/game/index.html"), slurp(TAMBLE_APP_GAME_DIR "/index.html"));

  for (unsigned n : sizes) {
    const std::string s = std::to_string(n);
    EXPECT_TRUE(isPng(slurp(p + "/share/icons/hicolor/" + s + "x" + s + "/apps/" + id + ".png"), n)) << n;
  }

  // The menu entry starts this launcher, under the game's name, and names the browser's
  // application window by the class the launcher gives it (--class=<id>).
  const std::string entry = slurp(p + "/" + entryFile);
  EXPECT_EQ(entryValue(entry, "Exec"), p + "/" + program);
  EXPECT_EQ(entryValue(entry, "Name"), TAMBLE_APP_NAME);
  EXPECT_EQ(entryValue(entry, "Icon"), id);
  EXPECT_EQ(entryValue(entry, "StartupWMClass"), id);
  if (runProgram({"sh", "-c", "command -v desktop-file-validate"}).status == 0) {
    auto v = runProgram({"desktop-file-validate", p + "/" + entryFile});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(v.out + v.err, "");
  } else {
    std::cout << "desktop-file-validate is not installed here: the entry's syntax is not checked\n";
  }

  // What only the .deb adds: the marker and Debian's documents, nothing else.
  r = install(p, "deb");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& f : {share + "/package-managed", "share/doc/" + id + "/copyright",
                               "share/doc/" + id + "/changelog.gz", "share/man/man1/" + id + ".1.gz"})
    want.insert(f);
  EXPECT_EQ(filesBelow(p), want);
}

// A prefix with spaces and a dollar sign: the entry's Exec quotes the path as the desktop
// entry rules say.
TEST(LinuxInstall, MenuEntryQuotesAnUnusualPrefix) {
  TempDir t;
  const std::string p = t / "my \"games\" $HOME";
  auto r = install(p);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string want = p + "/bin/tamblewick";
  std::string quoted;
  for (char c : want) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    quoted += c;
  }
  EXPECT_EQ(entryValue(slurp(p + "/share/applications/" + id + ".desktop"), "Exec"), "\"" + quoted + "\"");
}

// The per-user archive's menu entry, opened by a desktop's launcher (GLib's, as GNOME's is),
// starts ~/.local/bin/ID of the player who opens it, wherever the archive was made: this build's
// entry, and the install-time step's entry for another game's id.
TEST(LinuxInstall, PerUserMenuEntryStartsTheLauncherInTheOpenersHome) {
  for (const std::string& game : {id, std::string("lumen-quest")}) {
    SCOPED_TRACE(game);
    TempDir t;
    Outcome r;
    if (game == id) {
      r = install(t / "archive", "per-user");
    } else {
      r = runProgram({TAMBLE_CMAKE_COMMAND,
                      "-DTAMBLE_DESKTOP_TEMPLATE=" + buildDir + "/linux-desktop/" + id + ".desktop.in",
                      "-DTAMBLE_DESKTOP_OUT=" + t / "out", "-DTAMBLE_DESKTOP_HOME=ON", "-DTAMBLE_DESKTOP_ID=" + game,
                      "-DCMAKE_INSTALL_PREFIX=" + t / "archive", "-P", sourceDir + "/packaging/desktop_entry.cmake"});
    }
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(filesBelow(t / "archive"), std::set<std::string>{"share/applications/" + game + ".desktop"});
    const std::string entry = t / "archive/share/applications/" + game + ".desktop";
    if (runProgram({"sh", "-c", "command -v desktop-file-validate"}).status == 0) {
      auto v = runProgram({"desktop-file-validate", entry});
      EXPECT_EQ(v.status, 0) << v.out << v.err;
    }
    if (runProgram({"sh", "-c", "command -v gio"}).status != 0) {
      GTEST_SKIP() << "gio (libglib2.0-bin) is not installed here: the entry is not opened";
    }
    const std::string home = t / "player's \"home\" $x";
    writeFile(home + "/.local/bin/" + game, "#!/bin/sh\necho \"$0 $#\" > \"$HOME/started\"\n", 0755);
    auto launched = runProgram({"gio", "launch", entry}, {"HOME=" + home});
    ASSERT_EQ(launched.status, 0) << launched.err;
    const Waited started = waitUntil("the entry's program to start", [&] { return !slurp(home + "/started").empty(); });
    EXPECT_TRUE(started) << started;
    EXPECT_EQ(slurp(home + "/started"), home + "/.local/bin/" + game + " 0\n");
  }
}

// A per-user install (files owned by the player, as ~/.local is): the game from its installed
// place, the content update, and the launcher's own replacement.
TEST(LinuxInstall, PerUserInstallUpdatesTheGameAndReplacesItsLauncher) {
  TempDir t;
  const std::string p = t / "home/.local";
  auto r = install(p);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  // The publisher's build carries the publisher's key; this one the test key.
  writeFile(p + "/bin/tamblewick.install", slurp(KEYED_LAUNCHER), 0755);
  fs::rename(p + "/bin/tamblewick.install", p + "/bin/tamblewick");
  publishVersion2(t, p);
  NginxServer nginx(t / "site", t / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();

  {
    Started l(p + "/bin/tamblewick", t / "home", nginx.httpBase());
    ASSERT_GT(urlPort(l.line), 0) << l.line << l.child.finish().err;
    Reply index = httpGet(l.url("/index.html"));
    EXPECT_EQ(index.status, 200);
    EXPECT_NE(index.body.find("<title>Verdane : la cueillette</title>"), std::string::npos);

    const StatusRecord s = l.checked();
    EXPECT_EQ(s.state, "uptodate") << s.text;
    EXPECT_TRUE(s.contentReady) << s.text;
    EXPECT_EQ(s.contentVersion, 2) << s.text;
    EXPECT_TRUE(s.launcherReady) << s.text;
    EXPECT_EQ(s.launcherVersion, 2) << s.text;
    EXPECT_NE(httpGet(l.url("/index.html")).body.find("<title>Verdane 2</title>"), std::string::npos);
  }
  EXPECT_EQ(runProgram({p + "/bin/tamblewick", "-version"}).out, "2\n");
  EXPECT_TRUE(fs::exists(t / "home/.local/share/TamblewickVerdane/content/manifest.json"));
}

// An unprivileged user made for one test, removed at its end.
class ScratchUser {
 public:
  ScratchUser() : name_("tamble-test-" + std::to_string(::getpid())) {
    // useradd takes the passwd file's lock: retried when another program holds it.
    (void)waitUntil(
        "useradd to make " + name_,
        [&] {
          auto r = runProgram({"useradd", "--system", "--user-group", "--no-create-home", "--shell",
                               "/usr/sbin/nologin", name_});
          error_ = r.err;
          return r.status == 0;
        },
        {}, {std::chrono::seconds(5), milliseconds(250)});
    if (const passwd* pw = ::getpwnam(name_.c_str())) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
      error_.clear();
    }
  }
  ~ScratchUser() {
    if (uid_ != 0) (void)runProgram({"userdel", name_});
  }
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;

  bool ok() const { return uid_ != 0; }
  const std::string& error() const { return error_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // The command prefix that runs a program as this user.
  std::vector<std::string> runAs() const {
    return {"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_), "--clear-groups", "--"};
  }

 private:
  std::string name_;
  std::string error_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

// A system install as the .deb makes it (root-owned, with the package marker) started by a
// player: the game is updated into the player's data folder; the launcher is left to the
// package manager, with no request for its build and nothing alarming in the status record.
TEST(LinuxInstall, PackageManagedInstallUpdatesOnlyTheGame) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: a root-owned install run by an unprivileged user that the test creates";
  }
  TempDir t;
  ASSERT_EQ(::chmod(t.path().c_str(), 0755), 0);  // the player passes through it
  const std::string p = t / "usr";
  auto r = install(p);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  r = install(p, "deb");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  writeFile(p + "/bin/tamblewick.install", slurp(KEYED_LAUNCHER), 0755);
  fs::rename(p + "/bin/tamblewick.install", p + "/bin/tamblewick");
  publishVersion2(t, p);
  // Without the build on the server, a request for it would be in nginx's error log.
  ASSERT_TRUE(fs::remove(t / ("site/" + buildTarget)));
  NginxServer nginx(t / "site", t / "nginx");
  ASSERT_TRUE(nginx.ok()) << nginx.errorLog();

  ScratchUser player;
  ASSERT_TRUE(player.ok()) << player.error();
  fs::create_directories(t / "home");
  ASSERT_EQ(::chown((t / "home").c_str(), player.uid(), player.gid()), 0);
  const auto before = snapshot(p);
  {
    Started l(p + "/bin/tamblewick", t / "home", nginx.httpBase(), player.runAs());
    ASSERT_GT(urlPort(l.line), 0) << l.line << l.child.finish().err;
    const StatusRecord s = l.checked();
    EXPECT_EQ(s.state, "uptodate") << s.text;
    EXPECT_EQ(s.currentVersion, 1) << s.text;
    EXPECT_TRUE(s.contentReady) << s.text;
    EXPECT_EQ(s.contentVersion, 2) << s.text;
    EXPECT_FALSE(s.launcherReady) << s.text;
    EXPECT_EQ(s.launcherVersion, 0) << s.text;
    EXPECT_NE(httpGet(l.url("/index.html")).body.find("<title>Verdane 2</title>"), std::string::npos);
  }
  EXPECT_EQ(nginx.errorLog().find("downloads/"), std::string::npos) << nginx.errorLog();
  EXPECT_TRUE(snapshot(p) == before);
  struct stat st {};
  ASSERT_EQ(::stat((t / "home/.local/share/TamblewickVerdane/content/manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, player.uid());
}

}  // namespace
}  // namespace tw
