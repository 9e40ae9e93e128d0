// The app for players, assembled by the same script as the app-bundle target, and the
// launcher started from inside it serving the demo game.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/sha256.h"
#include "manifest/manifest.h"
#include "tools/test_util.h"

namespace tw {
namespace {

using testing::slurp;
using testing::TempDir;

const std::string sourceDir = TAMBLE_SOURCE_DIR;
const std::string demoGame = sourceDir + "/examples/demo/game";

// Assembles the app into `bundle` as the app-bundle target does.
testing::RunResult assemble(const std::string& bundle, const std::string& game) {
  // The semicolons make BASELINE_ARGS a CMake list, so "Verdane 1" stays one argument despite its
  // space. The -D settings stand before -P because cmake defines them for the script only in that
  // order.
  return testing::runChild({TAMBLE_CMAKE_COMMAND, "-DLAUNCHER=" TAMBLE_LAUNCHER_EXE, "-DPUBLISH=" TAMBLE_PUBLISH_EXE,
                            "-DGAME_DIR=" + game, "-DBUNDLE=" + bundle,
                            "-DBASELINE_ARGS=--version;1;--name;Verdane 1;--date;2026-12-17", "-P",
                            sourceDir + "/tools/app_bundle.cmake"});
}

// One HTTP/1.1 GET on the loopback port; the whole answer, head and body.
std::string httpGet(int port, const std::string& path) {
  // "Connection: close" asks the server to end the connection after its answer, so the end of the
  // stream marks the end of the body.
  return testing::loopbackExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

std::string bodyOf(const std::string& answer) {
  // The head ends at the first empty line, and 4 is the length of that separator: in "H\r\n\r\nhi"
  // it is found at 1 and the body starts at 5. An answer without it gives an empty body.
  size_t end = answer.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : answer.substr(end + 4);
}

TEST(AppBundle, HoldsTheLauncherTheGameAndItsBaseline) {
  TempDir t;
  const std::string app = t / "Tamblewick.app";
  auto r = assemble(app, demoGame);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  struct stat st {};
  ASSERT_EQ(::stat((app + "/Contents/MacOS/tamblewick").c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(slurp(app + "/Contents/MacOS/tamblewick"), slurp(TAMBLE_LAUNCHER_EXE));

  // The baseline is the tool's manifest of the game, and every file it names is in the bundle.
  auto m = testing::runChild({TAMBLE_PUBLISH_EXE, "manifest", demoGame, "--version", "1", "--name", "Verdane 1", "--date",
                              "2026-12-17"});
  ASSERT_EQ(m.status, 0) << m.err;
  const std::string baseline = slurp(app + "/Contents/Resources/baseline.json");
  // Equal only while the version, name and date given here match those in assemble().
  EXPECT_EQ(baseline, m.out);
  auto parsed = parseManifest(baseline);
  ASSERT_TRUE(parsed) << parsed.error().text;
  size_t files = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(app + "/Contents/Resources/game")) {
    files += e.is_regular_file();
  }
  // The count shows that the bundle holds no file beyond the listed ones; the hashes below show
  // that each listed file is there with the right bytes.
  EXPECT_EQ(files, (*parsed)->Files.size());
  for (const auto& f : (*parsed)->Files) {
    EXPECT_EQ(sha256Hex(slurp(app + "/Contents/Resources/game/" + f.P)), f.H) << f.P;
  }

  // A well-formed property list that names the executable.
  auto plist = testing::runChild(
      {"python3", "-c",
       "import plistlib,sys; p=plistlib.load(open(sys.argv[1],'rb')); "
       "print(p['CFBundleExecutable'], p['CFBundlePackageType'], p['CFBundleShortVersionString'])",
       app + "/Contents/Info.plist"});
  EXPECT_EQ(plist.status, 0) << plist.err;
  EXPECT_EQ(plist.out, "tamblewick APPL 1\n");
}

TEST(AppBundle, RefusesAGameTheLauncherWouldRefuse) {
  TempDir t;
  // With an index page present, the hidden file is what is left to refuse.
  testing::writeFile(t / "game/index.html", "x");
  testing::writeFile(t / "game/.DS_Store", "x");
  auto r = assemble(t / "Tamblewick.app", t / "game");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(".DS_Store: hidden file or folder"), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(t / "Tamblewick.app/Contents/Resources/baseline.json"));
}

TEST(AppBundle, LauncherStartedFromTheAppServesTheGame) {
  TempDir t;
  const std::string app = t / "Tamblewick.app";
  auto r = assemble(app, demoGame);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  // serve-only prints the game's address and serves until interrupted.
  int outp[2];
  ASSERT_EQ(::pipe(outp), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child's standard output becomes the pipe. The parent closes its own write end, so that its
  // read meets the end of the stream if the launcher ends early; a failed exec exits with 127 and
  // leaves the line empty.
  if (pid == 0) {
    ::dup2(outp[1], 1);
    ::close(outp[0]);
    ::close(outp[1]);
    std::string exe = app + "/Contents/MacOS/tamblewick";
    std::string data = t / "data";
    ::execl(exe.c_str(), exe.c_str(), "-serve-only", "-no-update", "-port", "0", "-data-dir", data.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(outp[1]);
  // Read byte by byte up to the line end, since the launcher goes on running and the stream does
  // not end after the address.
  std::string line;
  char c;
  while (::read(outp[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(outp[0]);

  const std::string prefix = "http://127.0.0.1:";
  ASSERT_EQ(line.rfind(prefix, 0), 0u) << "printed: " << line;
  // Port 0 let the system choose, so the real port is known only from this line. stoi stops at the
  // slash: "8123/index.html" gives 8123. Building the line again from that number then checks the
  // rest of it.
  int port = std::stoi(line.substr(prefix.size()));
  EXPECT_EQ(line, prefix + std::to_string(port) + "/index.html");

  std::string index = httpGet(port, "/index.html");
  EXPECT_EQ(index.rfind("HTTP/1.1 200 ", 0), 0u) << index.substr(0, 200);
  EXPECT_NE(bodyOf(index).find("<title>Verdane : la cueillette</title>"), std::string::npos);
  std::string script = httpGet(port, "/game.js");
  EXPECT_EQ(script.rfind("HTTP/1.1 200 ", 0), 0u) << script.substr(0, 200);
  EXPECT_EQ(bodyOf(script), slurp(demoGame + "/game.js"));

  ::kill(pid, SIGINT);
  int ws = 0;
  // Up to 100 pauses of 50 ms, about 5 seconds, for the launcher to end on the interrupt.
  for (int i = 0; i < 100 && ::waitpid(pid, &ws, WNOHANG) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Zero means the child is still running and has to be killed. If the loop has already reaped it,
  // this call returns -1, so no signal goes to a pid that is no longer the child's.
  if (::waitpid(pid, &ws, WNOHANG) == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &ws, 0);
  }
}

}  // namespace
}  // namespace tw
