// Crash consistency of a content update: the real launcher is killed with SIGKILL at many
// points of an update from version 1 to version 2 (before the transfers, while an answer is
// held or stalled, at varied delays, right after each of the two manifest writes), then
// started again on the same data folder. After each restart it must serve one whole version,
// old or new, never a mix, and its next check must complete the update.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "base/unique_fd.h"
#include "testing/child_process.h"
#include "testing/curl_init.h"
#include "testing/files.h"
#include "testing/launcher_fixtures.h"
#include "testing/loopback.h"
#include "testing/fault_server.h"
#include "testing/update_site.h"
#include "testing/wait.h"

namespace tw {
namespace {

using namespace tw::testing;
namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The two versions of the game: every file changes, version 2 adds one, and one file is large
// enough for its transfer to be caught in the middle.
std::map<std::string, std::string> gameFiles(int version) {
  const std::string v = std::to_string(version);
  std::map<std::string, std::string> files = {
      {"index.html", "<!doctype html><html><body><p>version " + v + "</p></body></html>\n"},
      {"game.js", "const version = " + v + ";\n" + std::string(3000, static_cast<char>('a' + version))},
      {"style.css", "body { color: #" + v + v + v + "; }\n"},
      {"img/leaf.png", std::string(5000, static_cast<char>('0' + version))},
      {"snd/big.ogg", std::string(2 * 1024 * 1024, static_cast<char>('A' + version))},
  };
  for (int i = 0; i < 8; ++i) files["data/level" + std::to_string(i) + ".json"] = "{\"v\":" + v + ",\"i\":" + std::to_string(i) + "}";
  if (version == 2) files["nouveau.txt"] = "seulement en version 2\n";
  return files;
}

// How the update server misbehaves while the first launcher runs.
struct Fault {
  std::string name;
  enum Kind { delay, hold, stall, afterSig, afterManifest } kind;
  int arg = 0;  // delay: ms after the check request; hold: the n-th game file (1-based)
};

// The release tree made by the publisher's tool, served from memory by a FaultServer so that
// one answer can be held or stalled. Faults apply until `faulty` is cleared.
struct Site {
  std::map<std::string, std::string> files;  // decoded target -> bytes
  std::atomic<bool> faulty{true};
  std::atomic<int> playSeen{0};
  std::atomic<bool> largeSeen{false};
  Fault fault;
  std::mutex playedMu;  // guards played
  std::set<std::string> played;  // the game files requested since the last clear

  FaultReply answer(const FaultRequest& r) {
    const std::string target = percentDecode(r.target);
    if (target.rfind("/play/", 0) == 0) {
      std::lock_guard<std::mutex> lock(playedMu);
      played.insert(target.substr(6));
    }
    auto f = files.find(target);
    if (f == files.end()) return FaultServer::status("404 Not Found", "not here");
    FaultReply reply = FaultServer::ok(f->second);
    if (target.rfind("/play/", 0) != 0 || !faulty) return reply;
    const int n = ++playSeen;
    if (fault.kind == Fault::hold && n == fault.arg) reply.hold = true;
    if (fault.kind == Fault::stall && target == "/play/snd/big.ogg") {
      reply.stallAfter = static_cast<long long>(f->second.size() / 2);
      largeSeen = true;
    }
    return reply;
  }
};

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int v : {1, 2}) {
      for (const auto& [p, data] : gameFiles(v)) writeFile(t / ("game" + std::to_string(v)) + "/" + p, data);
    }
    // Baseline: version 1 with its manifest made by the publisher's tool.
    fs::create_directories(t / "install");
    fs::rename(t / "game1", t / "install/game");
    Outcome m = runProgram({TAMBLE_PUBLISH_EXE, "manifest", t / "install/game", "--version", "1", "-o", t / "install/baseline.json"});
    ASSERT_EQ(m.status, 0) << m.err;
    ASSERT_EQ(publishRelease(TAMBLE_PUBLISH_EXE, t / "game2", UPDATE_TEST_KEY, t / "site", {"--version", "2", "--name", "Deux"}), "");
    for (const auto& e : fs::recursive_directory_iterator(t / "site")) {
      if (e.is_regular_file()) siteFiles["/" + fs::relative(e.path(), t / "site").generic_string()] = slurp(e.path());
    }
  }

  // The keyed launcher serving the installed baseline with its data in `dataDir`.
  std::unique_ptr<Serving> start(const std::string& dataDir, const std::string& base) {
    return std::make_unique<Serving>(s, std::vector<std::string>{KEYED_LAUNCHER, "-port=0", "-game-root", t / "install",
                                                                 "-data-dir", dataDir, "-update-base", base});
  }

  static std::string url(const std::string& line, const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(urlPort(line)) + path;
  }

  // The status record once a check has ended.
  static StatusRecord waitChecked(const Serving& l, const std::string& dataDir) {
    return statusAfterCheck(l.url("/__update"), [&] { return l.seen(dataDir); });
  }

  // The version of the served index page, then every file of that version compared with its
  // bytes (and version 2's new file absent from version 1). Gives the version, 0 on a mix.
  static int servedWhole(const std::string& line, const std::string& where) {
    Reply index = httpGet(url(line, "/index.html"));
    int version = 0;
    for (int v : {1, 2}) {
      if (index.body.find("<p>version " + std::to_string(v) + "</p>") != std::string::npos) version = v;
    }
    EXPECT_NE(version, 0) << where << ": index page " << index.body;
    if (version == 0) return 0;
    bool whole = true;
    for (const auto& [p, data] : gameFiles(version)) {
      if (p == "index.html") continue;
      Reply r = httpGet(url(line, "/" + p));
      EXPECT_EQ(r.status, 200) << where << ": " << p << " in version " << version;
      if (r.body != data) {
        ADD_FAILURE() << where << ": " << p << " is not version " << version << "'s";
        whole = false;
      }
    }
    if (version == 1) {
      EXPECT_EQ(httpGet(url(line, "/nouveau.txt")).status, 404) << where;
    }
    return whole ? version : 0;
  }

  // Kills the launcher `victim` at the point the fault names.
  void killAt(Serving& victim, Site& site, const std::string& dataDir) {
    const std::string& line = victim.line;
    const Fault& f = site.fault;
    int watch = -1;
    UniqueFd in;
    if (f.kind == Fault::afterSig || f.kind == Fault::afterManifest) {
      in.reset(::inotify_init1(IN_CLOEXEC));
      watch = ::inotify_add_watch(in.get(), (dataDir + "/content").c_str(), IN_MOVED_TO);
      ASSERT_GE(watch, 0);
    }
    EXPECT_EQ(httpGet(url(line, "/__check")).status, 204);
    switch (f.kind) {
      case Fault::delay:
        std::this_thread::sleep_for(milliseconds(f.arg));
        break;
      case Fault::hold: {
        // Held, and the other transfers moved on: every game file has been asked for.
        const int all = static_cast<int>(gameFiles(2).size());
        const Waited w = waitUntil(
            "every game file to be asked for, the " + std::to_string(f.arg) + "th held",
            [&] { return site.playSeen >= all; },
            [&] { return std::to_string(site.playSeen) + " asked for\n" + victim.seen(dataDir); });
        EXPECT_TRUE(w) << w;
        break;
      }
      case Fault::stall: {
        // The stalled body's first half is in its part file.
        const std::string big = gameFiles(2).at("snd/big.ogg");
        const std::string part = dataDir + "/content/tmp/" + sha256Hex(big) + ".part";
        const Waited w = waitUntil(
            "the first half of the stalled body in " + part,
            [&] { return fs::exists(part) && fs::file_size(part) >= big.size() / 2; },
            [&] { return "large file asked for: " + std::to_string(site.largeSeen) + "\n" + victim.seen(dataDir); });
        EXPECT_TRUE(w) << w;
        break;
      }
      case Fault::afterSig:
      case Fault::afterManifest: {
        const std::string want = f.kind == Fault::afterSig ? "manifest.json.sig" : "manifest.json";
        alignas(inotify_event) char buf[4096];
        for (bool seen = false; !seen;) {
          pollfd p{in.get(), POLLIN, 0};
          if (::poll(&p, 1, 60000) <= 0) {
            ADD_FAILURE() << "no " << want << " stored within 60 s\n" << victim.seen(dataDir);
            break;
          }
          ssize_t n = ::read(in.get(), buf, sizeof buf);
          for (ssize_t off = 0; off < n;) {
            auto* e = reinterpret_cast<inotify_event*>(buf + off);
            if (e->len > 0 && want == e->name) seen = true;
            off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          }
        }
        break;
      }
    }
    Outcome o = victim.stop(SIGKILL);
    EXPECT_EQ(o.signal, SIGKILL) << f.name << ": the launcher ended before it was killed\n" << o.err;
  }

  LauncherSandbox s;
  const TempDir& t = s.t;
  std::map<std::string, std::string> siteFiles;
};

TEST_F(CrashTest, KilledAnywhereInAContentUpdateServesOneWholeVersionAndCompletesLater) {
  const std::vector<Fault> faults = {
      {"right after the check request", Fault::delay, 0},
      {"after 3 ms", Fault::delay, 3},
      {"after 10 ms", Fault::delay, 10},
      {"after 25 ms", Fault::delay, 25},
      {"after 60 ms", Fault::delay, 60},
      {"after 120 ms", Fault::delay, 120},
      {"after 250 ms", Fault::delay, 250},
      {"first game file held", Fault::hold, 1},
      {"fifth game file held", Fault::hold, 5},
      {"last game file held", Fault::hold, 14},
      {"large file stalled halfway", Fault::stall, 0},
      {"signature stored", Fault::afterSig, 0},
      {"manifest stored", Fault::afterManifest, 0},
  };
  std::map<int, int> servedAfterKill;
  int betweenWrites = 0;
  for (size_t i = 0; i < faults.size(); ++i) {
    const Fault& f = faults[i];
    SCOPED_TRACE(f.name);
    const std::string dataDir = t / ("data" + std::to_string(i));
    fs::create_directories(dataDir + "/content");  // an empty content area, for the watch

    Site site;
    site.files = siteFiles;
    site.fault = f;
    FaultServer server([&site](const FaultRequest& r) { return site.answer(r); });

    std::unique_ptr<Serving> victim = start(dataDir, server.base());
    ASSERT_GT(victim->port(), 0) << victim->seen(dataDir);
    killAt(*victim, site, dataDir);
    if (fs::exists(dataDir + "/content/manifest.json.sig") && !fs::exists(dataDir + "/content/manifest.json"))
      ++betweenWrites;

    // The same data folder again, with a server that answers everything.
    site.faulty = false;
    server.release();
    std::unique_ptr<Serving> again = start(dataDir, server.base());
    ASSERT_GT(again->port(), 0) << again->seen(dataDir);
    const std::string& line = again->line;
    const int served = servedWhole(line, f.name + ", after the restart");
    ++servedAfterKill[served];

    EXPECT_EQ(httpGet(url(line, "/__check")).status, 204);
    const StatusRecord status = waitChecked(*again, dataDir);
    EXPECT_EQ(status.state, "uptodate") << status.text;
    if (served == 1) {
      EXPECT_TRUE(status.contentReady) << status.text;
      EXPECT_EQ(status.contentVersion, 2) << status.text;
    }
    // The next load of the index page brings version 2, whole.
    EXPECT_EQ(servedWhole(line, f.name + ", after the next check"), 2);
    const StatusRecord after = statusRecord(url(line, "/__update"));
    EXPECT_EQ(after.currentVersion, 2) << after.text;
    EXPECT_FALSE(after.contentReady) << after.text;
  }
  // Where the kills landed, for the log: how many restarts served each version, and how many
  // kills fell between the two manifest writes.
  std::printf("restarts serving version 1: %d, version 2: %d; killed between the manifest writes: %d\n",
              servedAfterKill[1], servedAfterKill[2], betweenWrites);
}

// Killed at 90 % of a download: the restart serves the old version whole, keeps the verified
// files of the set it was fetching, and the next check fetches only the files still missing.
TEST_F(CrashTest, KilledAtNinetyPercentTheNextCheckFetchesOnlyWhatIsMissing) {
  const std::string dataDir = t / "data";
  Site site;
  site.files = siteFiles;
  site.fault = {"no fault of its own", Fault::delay, 0};
  // One small file is held: everything else arrives, some 99 % of the bytes.
  FaultServer server([&site](const FaultRequest& r) {
    FaultReply reply = site.answer(r);
    if (site.faulty && r.target == "/play/style.css") reply.hold = true;
    return reply;
  });

  std::unique_ptr<Serving> victim = start(dataDir, server.base());
  ASSERT_GT(victim->port(), 0) << victim->seen(dataDir);
  EXPECT_EQ(httpGet(victim->url("/__check")).status, 204);
  // Every file but the held one stored (the large one among them: progress by bytes passes 90 %
  // while it is still arriving), and the record says so.
  std::set<std::string> notStored;
  const Waited stored = waitUntil(
      "every game file but the held one to be stored",
      [&] {
        notStored.clear();
        for (const auto& [p, data] : gameFiles(2)) {
          if (p != "style.css" && !fs::exists(dataDir + "/content/files/" + sha256Hex(data))) notStored.insert(p);
        }
        return notStored.empty();
      },
      [&] {
        std::string names;
        for (const auto& p : notStored) names += " " + p;
        return "not stored:" + names + "\n" + victim->seen(dataDir);
      });
  ASSERT_TRUE(stored) << stored;
  StatusRecord last;
  const Waited reached = waitUntil(
      "the download's progress to reach 90 %",
      [&] {
        last = statusRecord(victim->url("/__update"));
        return last.progress >= 0.9;
      },
      [&] { return "last record: " + last.text + "\n" + victim->seen(dataDir); });
  ASSERT_TRUE(reached) << reached;
  victim->stop(SIGKILL);

  // What the killed launcher kept of the set being fetched: every file is either a blob or still
  // to fetch.
  std::set<std::string> missing;
  for (const auto& [p, data] : gameFiles(2)) {
    if (!fs::exists(dataDir + "/content/files/" + sha256Hex(data))) missing.insert(p);
  }
  EXPECT_FALSE(missing.count("snd/big.ogg"));
  EXPECT_LE(missing.size(), gameFiles(2).size() / 10 + 1);
  {
    std::lock_guard<std::mutex> lock(site.playedMu);
    site.played.clear();
  }

  // The restart, with the small file still held: its own first check (due a few seconds after
  // the start, whenever the test gets there on a loaded machine) cannot end before the test has
  // seen the old version served.
  std::unique_ptr<Serving> again = start(dataDir, server.base());
  ASSERT_GT(again->port(), 0) << again->seen(dataDir);
  const std::string& line = again->line;
  EXPECT_EQ(servedWhole(line, "after the restart"), 1);
  site.faulty = false;
  server.release();
  // Start-up kept those blobs: the next check fetches only the files still missing.
  EXPECT_EQ(httpGet(url(line, "/__check")).status, 204);
  const StatusRecord status = waitChecked(*again, dataDir);
  EXPECT_EQ(status.state, "uptodate") << status.text;
  {
    std::lock_guard<std::mutex> lock(site.playedMu);
    EXPECT_EQ(site.played, missing);
  }
  EXPECT_EQ(servedWhole(line, "after the next check"), 2);
}

}  // namespace
}  // namespace tw
