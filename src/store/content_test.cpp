#include "store/content.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>
#include <atomic>

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/signed_manifests.h"
#include "testing/pipe_unblocker.h"
#include "testing/wait.h"

namespace tw {
namespace {

using testing::GameFile;
using testing::TempDir;
using testing::TestKey;
using testing::writeFile;
namespace fs = std::filesystem;

bool exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// A data folder and a baseline game folder, with helpers to stage a signed cached manifest.
class Store : public ::testing::Test {
 public:
  void SetUp() override {
    for (const auto& f : base) writeFile(gameDir() + "/" + f.p, f.data);
    baseM = testing::makeManifest(3, base);
  }

  std::string dataDir() const { return tmp / "data"; }
  std::string gameDir() const { return tmp / "app/game"; }
  std::string contentDir() const { return dataDir() + "/content"; }
  std::string blob(const GameFile& f) const { return contentDir() + "/files/" + f.entry().H; }

  // Writes the files' blobs, the manifest and its signature as a finished download leaves them.
  std::string stageCached(int64_t version, const std::vector<GameFile>& files, bool blobs = true) {
    std::vector<FileEntry> entries;
    for (const auto& f : files) {
      entries.push_back(f.entry());
      if (blobs) writeFile(blob(f), f.data);
    }
    std::string json = testing::manifestJson(version, entries, "v" + std::to_string(version));
    writeFile(contentDir() + "/manifest.json", json);
    writeFile(contentDir() + "/manifest.json.sig", key.sign(json) + "\n");
    return json;
  }

  std::unique_ptr<content> start() { return newContent(dataDir(), DirView(gameDir()), baseM, key.pub()); }

  TempDir tmp;
  TestKey key;
  std::vector<GameFile> base = {
      {"index.html", "<html><body>baseline</body></html>"},
      {"a.js", "console.log('base a')"},
      {"img/logo.png", "PNG-baseline"},
  };
  std::shared_ptr<const Manifest> baseM;
  // The next version: a.js changed, img/logo.png kept, a new sound added.
  std::vector<GameFile> next = {
      {"index.html", "<html><body>version four</body></html>"},
      {"a.js", "console.log('four a')"},
      {"img/logo.png", "PNG-baseline"},
      {"snd/ping.ogg", "OggS-four"},
  };
};

TEST_F(Store, CachedManifestAcceptedOrRefused) {
  struct Case {
    const char* name;
    std::function<void(Store&)> stage;
    int64_t servedVersion;
  };
  const Case cases[] = {
      {"nothing cached", [](Store&) {}, 3},
      {"higher version, all blobs", [](Store& s) { s.stageCached(4, s.next); }, 4},
      {"same version as the baseline", [](Store& s) { s.stageCached(3, s.next); }, 3},
      {"lower version", [](Store& s) { s.stageCached(2, s.next); }, 3},
      {"a blob a byte short",
       [](Store& s) {
         s.stageCached(4, s.next);
         writeFile(s.blob(s.next[1]), s.next[1].data.substr(1));
       },
       3},
      {"a blob a byte long",
       [](Store& s) {
         s.stageCached(4, s.next);
         writeFile(s.blob(s.next[1]), s.next[1].data + "x");
       },
       3},
      {"a missing blob",
       [](Store& s) {
         s.stageCached(4, s.next);
         fs::remove(s.blob(s.next[3]));
       },
       3},
      {"signature file missing",
       [](Store& s) {
         s.stageCached(4, s.next);
         fs::remove(s.contentDir() + "/manifest.json.sig");
       },
       3},
      {"manifest missing",
       [](Store& s) {
         s.stageCached(4, s.next);
         fs::remove(s.contentDir() + "/manifest.json");
       },
       3},
      {"a folder named like a wanted hash",
       [](Store& s) {
         s.stageCached(4, s.next);
         fs::remove(s.blob(s.next[3]));
         fs::create_directories(s.blob(s.next[3]));
       },
       3},
      {"signed by another key",
       [](Store& s) {
         std::string json = s.stageCached(4, s.next);
         TestKey other;
         writeFile(s.contentDir() + "/manifest.json.sig", other.sign(json));
       },
       3},
      {"manifest changed after signing",
       [](Store& s) {
         std::string json = s.stageCached(4, s.next);
         writeFile(s.contentDir() + "/manifest.json", json + " ");
       },
       3},
      {"signature not base64",
       [](Store& s) {
         s.stageCached(4, s.next);
         writeFile(s.contentDir() + "/manifest.json.sig", "not a signature");
       },
       3},
      {"signed but invalid",
       [](Store& s) {
         std::string json = "{\"schema\":1,\"version\":9,\"files\":[]}";
         writeFile(s.contentDir() + "/manifest.json", json);
         writeFile(s.contentDir() + "/manifest.json.sig", s.key.sign(json));
       },
       3},
      {"unchanged files come from the baseline, no blob needed",
       [](Store& s) {
         s.stageCached(4, s.next);
         fs::remove(s.blob(s.next[2]));  // img/logo.png: same path and hash as in the baseline
       },
       4},
      {"the same hash under another baseline path does not count",
       [](Store& s) {
         std::vector<GameFile> files = s.next;
         files.push_back({"img/copy.png", "PNG-baseline"});  // same bytes as baseline img/logo.png
         s.stageCached(4, files);
         fs::remove(s.blob(files.back()));
       },
       3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    c.stage(*this);
    auto store = start();
    auto cur = store->loadCur();
    ASSERT_TRUE(cur);
    EXPECT_EQ(cur->m->Version, c.servedVersion);
    EXPECT_EQ(cur->byPath.size(), cur->m->Files.size());
    EXPECT_FALSE(store->loadPending());
    if (c.servedVersion == 3) {
      EXPECT_EQ(cur->m, baseM);
    }
  }
}

// A cached set that is on disk and not served is told, with its reason, before the clean-up
// removes the blobs only it named: whoever reads the log learns why a downloaded version is gone.
TEST_F(Store, RefusedCacheIsToldWithItsReasonBeforeItsBlobsGo) {
  struct Case {
    const char* name;
    std::function<void(Store&)> stage;
    std::string reason;  // what the line says after "cached content set refused: "; empty: no line
  };
  const Case cases[] = {
      {"nothing cached", [](Store&) {}, ""},
      {"served", [](Store& s) { s.stageCached(4, s.next); }, ""},
      {"not newer", [](Store& s) { s.stageCached(3, s.next); }, "its version 3 is not newer than the baseline's 3"},
      {"signed by another key",
       [](Store& s) {
         std::string json = s.stageCached(4, s.next);
         writeFile(s.contentDir() + "/manifest.json.sig", TestKey().sign(json));
       },
       "/manifest.json: "},
      {"signature missing",
       [](Store& s) {
         s.stageCached(4, s.next);
         fs::remove(s.contentDir() + "/manifest.json.sig");
       },
       "/manifest.json.sig: No such file or directory"},
      {"a blob a byte short",
       [](Store& s) {
         s.stageCached(4, s.next);
         writeFile(s.blob(s.next[1]), s.next[1].data.substr(1));
       },
       "/manifest.json: a.js (" + std::to_string(next[1].data.size()) + " bytes, sha256 " + next[1].entry().H +
           ") is neither a blob of that size nor the baseline's file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    c.stage(*this);
    std::vector<std::string> lines;
    bool blobStillThere = false;
    auto store = newContent(dataDir(), DirView(gameDir()), baseM, key.pub(), claimArea(dataDir()),
                            [&](const std::string& line) {
                              lines.push_back(line);
                              blobStillThere = exists(blob(next[3]));
                            });
    if (c.reason.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("cached content set refused: ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(c.reason), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("; serving the baseline"), std::string::npos) << lines[0];
    EXPECT_TRUE(blobStillThere);          // told before the clean-up...
    EXPECT_FALSE(exists(blob(next[3])));  // ...which then removed it
  }
}

// The stored pair is read without blocking and within its limits; what fails that is a cache
// that cannot be read, and the baseline is served.
TEST_F(Store, StoredPairThatIsNotARegularFileOrTooLongIsIgnored) {
  struct Case {
    const char* name;
    const char* file;  // in content/
    std::function<void(const std::string& at)> make;
  };
  const Case cases[] = {
      {"manifest is a named pipe", "manifest.json", [](const std::string& at) { ::mkfifo(at.c_str(), 0644); }},
      {"signature is a named pipe", "manifest.json.sig", [](const std::string& at) { ::mkfifo(at.c_str(), 0644); }},
      {"manifest links to /dev/zero", "manifest.json", [](const std::string& at) { fs::create_symlink("/dev/zero", at); }},
      {"signature links to /dev/zero", "manifest.json.sig",
       [](const std::string& at) { fs::create_symlink("/dev/zero", at); }},
      {"signature over 1024 bytes", "manifest.json.sig",
       [](const std::string& at) {
         std::string sig = testing::slurp(at);
         writeFile(at, sig + std::string(1025 - sig.size(), ' '));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dataDir());
    stageCached(4, next);
    const std::string at = contentDir() + "/" + c.file;
    if (std::string(c.name).find("over") == std::string::npos) fs::remove(at);
    c.make(at);
    testing::PipeUnblocker unblock(at);
    auto store = start();
    EXPECT_EQ(store->loadCur()->m->Version, 3);
  }
  // At the limit the signature is still read.
  fs::remove_all(dataDir());
  stageCached(4, next);
  const std::string sigPath = contentDir() + "/manifest.json.sig";
  std::string sig = testing::slurp(sigPath);
  writeFile(sigPath, sig + std::string(1024 - sig.size(), ' '));
  EXPECT_EQ(start()->loadCur()->m->Version, 4);
}

TEST_F(Store, EmptyKeyRefusesEveryCachedManifest) {
  stageCached(4, next);
  auto store = newContent(dataDir(), DirView(gameDir()), baseM, "");
  EXPECT_EQ(store->loadCur()->m->Version, 3);
}

TEST_F(Store, StartTimeIsTheFirstSignOfLife) {
  auto before = livenessSeconds();
  auto store = start();
  auto after = livenessSeconds();
  EXPECT_GE(store->lastAlive.load(), before);
  EXPECT_LE(store->lastAlive.load(), after);
}

TEST_F(Store, GcKeepsExactlyTheServedBlobs) {
  stageCached(4, next);
  const std::string files = contentDir() + "/files";
  const GameFile stray{"old.js", "an older file"};
  writeFile(blob(stray), stray.data);
  writeFile(files + "/notahash.txt", "x");
  writeFile(files + "/full/inner", "a non-empty folder survives");
  fs::create_directories(files + "/empty");
  writeFile(contentDir() + "/tmp/" + std::string(64, 'a') + ".part", "partial");
  writeFile(contentDir() + "/tmp/deep/er/file", "x");
  // A link inside tmp to a folder elsewhere: the link goes, what it points at stays.
  writeFile(tmp / "elsewhere/keep.txt", "keep");
  fs::create_directory_symlink(tmp / "elsewhere", contentDir() + "/tmp/link");
  writeFile(tmp / "target.txt", "keep");
  fs::create_symlink(tmp / "target.txt", files + "/link-to-file");

  auto store = start();
  ASSERT_EQ(store->loadCur()->m->Version, 4);

  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(files)) left.insert(e.path().filename().string());
  std::set<std::string> want;
  for (const auto& f : next) want.insert(f.entry().H);
  want.insert("full");
  EXPECT_EQ(left, want);
  EXPECT_TRUE(exists(files + "/full/inner"));
  EXPECT_FALSE(exists(contentDir() + "/tmp"));
  EXPECT_TRUE(exists(tmp / "elsewhere/keep.txt"));
  EXPECT_TRUE(exists(tmp / "target.txt"));
  EXPECT_TRUE(exists(contentDir() + "/manifest.json"));
  EXPECT_TRUE(exists(contentDir() + "/manifest.json.sig"));
}

// Clean-up removes inside the data folder only: a link at content/files or content/tmp, or
// below them, is removed as a link or left, never followed.
TEST_F(Store, GcNeverLeavesTheDataFolderThroughALink) {
  writeFile(tmp / "elsewhere/" + std::string(64, 'b'), "not ours");
  writeFile(tmp / "elsewhere/sub/file", "not ours");
  writeFile(tmp / "other/file.part", "not ours");
  fs::create_directories(contentDir());
  fs::create_directory_symlink(tmp / "elsewhere", contentDir() + "/files");
  fs::create_directory_symlink(tmp / "other", contentDir() + "/tmp");
  start();
  EXPECT_TRUE(exists(tmp / "elsewhere/" + std::string(64, 'b')));
  EXPECT_TRUE(exists(tmp / "elsewhere/sub/file"));
  EXPECT_TRUE(exists(tmp / "other/file.part"));
  EXPECT_FALSE(exists(contentDir() + "/tmp"));

  // Links below content/tmp, to folders and to files.
  fs::create_directories(contentDir() + "/tmp/a/b");
  fs::create_directory_symlink(tmp / "other", contentDir() + "/tmp/a/b/dir");
  fs::create_symlink(tmp / "other/file.part", contentDir() + "/tmp/a/file.part");
  start();
  EXPECT_TRUE(exists(tmp / "other/file.part"));
  EXPECT_FALSE(exists(contentDir() + "/tmp"));
}

TEST_F(Store, RefusedCacheLeavesOnlyBaselineBlobs) {
  stageCached(3, next);  // same version as the baseline: not used
  auto store = start();
  EXPECT_EQ(store->loadCur()->m->Version, 3);
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(contentDir() + "/files")) left.insert(e.path().filename().string());
  // Only img/logo.png's hash is named by the baseline.
  EXPECT_EQ(left, std::set<std::string>{next[2].entry().H});
  // The refused manifest itself is not deleted.
  EXPECT_TRUE(exists(contentDir() + "/manifest.json"));
}

// Two stores on one data folder, as two launchers sharing it: only the first owns the content
// area; the second serves what is there and deletes nothing. The lock goes with its owner.
TEST_F(Store, OnlyTheOwnerOfTheContentAreaCleansIt) {
  auto first = start();
  EXPECT_TRUE(first->ownsArea());
  const GameFile fetched{"new.js", "a download of the first store"};
  writeFile(blob(fetched), fetched.data);
  writeFile(contentDir() + "/tmp/x.part", "partial");
  auto second = start();
  EXPECT_FALSE(second->ownsArea());
  EXPECT_FALSE(second->areaError());  // held by its owner: nothing is wrong with the area
  EXPECT_EQ(second->loadCur()->m->Version, 3);
  EXPECT_TRUE(exists(blob(fetched)));
  EXPECT_TRUE(exists(contentDir() + "/tmp/x.part"));
  first.reset();
  second.reset();
  auto third = start();
  EXPECT_TRUE(third->ownsArea());
  EXPECT_FALSE(exists(blob(fetched)));
  EXPECT_FALSE(exists(contentDir() + "/tmp"));
}

// A copy that serves the area without owning it (its owner could not be reached) keeps what it
// serves: the next owner, started on a newer cached set while that copy still runs, removes
// none of its blobs; once it has ended, the next owner's start cleans up.
TEST_F(Store, NoOwnerRemovesWhatACopyServes) {
  AreaClaim unreachableOwner = claimArea(dataDir());
  ASSERT_TRUE(unreachableOwner.owned());
  stageCached(4, next);
  auto beside = start();
  EXPECT_FALSE(beside->ownsArea());
  ASSERT_EQ(beside->loadCur()->m->Version, 4);
  unreachableOwner.lock.reset();

  // The owner's update meanwhile: version 5 no longer has version 4's a.js.
  std::vector<GameFile> five = next;
  five[1].data = "console.log('five a')";
  stageCached(5, five);
  writeFile(contentDir() + "/tmp/x.part", "partial");
  auto owner = start();
  EXPECT_TRUE(owner->ownsArea());
  EXPECT_EQ(owner->loadCur()->m->Version, 5);
  EXPECT_TRUE(exists(blob(next[1])));
  auto served = beside->open(*beside->loadCur(), "a.js");
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->size, static_cast<int64_t>(next[1].data.size()));
  EXPECT_FALSE(exists(contentDir() + "/tmp"));  // partial downloads are the owner's alone

  beside.reset();
  owner.reset();
  auto later = start();
  EXPECT_TRUE(later->ownsArea());
  EXPECT_FALSE(exists(blob(next[1])));
  EXPECT_TRUE(exists(blob(five[1])));
}

// The descriptors of this process open on `path`.
int openCount(const std::string& path) {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (fs::read_symlink(e.path(), ec) == path) ++n;
  }
  return n;
}

// The owner's clean-up and a copy that starts beside it do not overlap: the copy waits until
// the removal is over, then holds the area from the next owner's clean-up.
TEST_F(Store, ACopyBesideTheOwnerWaitsForItsCleanUp) {
  AreaClaim owner = claimArea(dataDir());
  UniqueFd cleaning = excludeServing(contentDir());
  ASSERT_TRUE(cleaning.valid());
  // No second clean-up while one is under way.
  EXPECT_FALSE(excludeServing(contentDir()).valid());
  std::unique_ptr<content> beside;
  std::atomic<bool> started{false};
  std::thread copy([&] {
    beside = start();
    started = true;
  });
  // The copy has opened the serving lock beside the clean-up's (the wait for its shared lock),
  // and waits there while the clean-up goes on.
  const std::string serving = contentDir() + "/serving";
  const testing::Waited waiting = testing::waitUntil(
      "the copy to open " + serving, [&] { return openCount(serving) >= 2 || started.load(); },
      [&] { return std::to_string(openCount(serving)) + " descriptors open on it"; });
  EXPECT_TRUE(waiting) << waiting;
  EXPECT_FALSE(started.load()) << "the copy started during the owner's clean-up";
  cleaning.reset();
  copy.join();
  ASSERT_TRUE(beside);
  EXPECT_FALSE(beside->ownsArea());
  EXPECT_FALSE(excludeServing(contentDir()).valid());
  beside.reset();
  EXPECT_TRUE(excludeServing(contentDir()).valid());
}

// Something else at the lock's name is not a lock: nothing is cleaned then.
TEST_F(Store, NoLockNoCleanUp) {
  fs::create_directories(contentDir());
  ASSERT_EQ(::mkfifo((contentDir() + "/lock").c_str(), 0644), 0);
  writeFile(contentDir() + "/tmp/x.part", "partial");
  auto store = start();
  EXPECT_FALSE(store->ownsArea());
  ASSERT_TRUE(store->areaError());
  EXPECT_EQ(store->areaError()->text, contentDir() + "/lock: not a regular file");
  EXPECT_EQ(store->loadCur()->m->Version, 3);
  EXPECT_TRUE(exists(contentDir() + "/tmp/x.part"));
}

// The set being fetched when the last run ended (its pair recorded as incoming): while it is
// newer than the served set and verifies, start-up keeps its blobs beside the served set's and
// its pair; otherwise both go. The temporary files of interrupted pair writes go in any case.
TEST_F(Store, GcKeepsTheIncomingSetAndSweepsInterruptedPairWrites) {
  stageCached(4, next);
  const GameFile fetched{"levels/1.json", "fetched before the end"}, missing{"levels/2.json", "not yet"};
  const GameFile stray{"old.js", "an older file"};
  writeFile(blob(fetched), fetched.data);
  writeFile(blob(stray), stray.data);
  auto writeIncoming = [&](int64_t version, const std::string& sigSuffix) {
    std::string json = testing::manifestJson(version, {next[0].entry(), fetched.entry(), missing.entry()});
    writeFile(contentDir() + "/incoming.json", json);
    writeFile(contentDir() + "/incoming.json.sig", key.sign(json) + sigSuffix);
  };
  writeIncoming(5, "");
  const std::vector<std::string> leftovers = {"manifest.json.tmp.abcdefgh12345678", "manifest.json.sig.tmp.old",
                                              "incoming.json.tmp.q", "incoming.json.sig.tmp.r"};
  for (const auto& name : leftovers) writeFile(contentDir() + "/" + name, "half written");
  writeFile(contentDir() + "/notes.tmp.x", "not a pair's");

  start();
  EXPECT_TRUE(exists(blob(fetched)));
  EXPECT_FALSE(exists(blob(stray)));
  for (const auto& f : next) EXPECT_TRUE(exists(blob(f))) << f.p;
  EXPECT_TRUE(exists(contentDir() + "/incoming.json"));
  EXPECT_TRUE(exists(contentDir() + "/incoming.json.sig"));
  for (const auto& name : leftovers) EXPECT_FALSE(exists(contentDir() + "/" + name)) << name;
  EXPECT_TRUE(exists(contentDir() + "/notes.tmp.x"));

  // Not newer than the served set, or not verifying: the record and its own blobs go.
  for (const auto& [version, sigSuffix] : std::vector<std::pair<int64_t, std::string>>{{4, ""}, {5, "x"}}) {
    SCOPED_TRACE(version);
    writeIncoming(version, sigSuffix);
    writeFile(blob(fetched), fetched.data);
    start();
    EXPECT_FALSE(exists(blob(fetched)));
    EXPECT_FALSE(exists(contentDir() + "/incoming.json"));
    EXPECT_FALSE(exists(contentDir() + "/incoming.json.sig"));
    for (const auto& f : next) EXPECT_TRUE(exists(blob(f))) << f.p;
  }
}

TEST_F(Store, StartsWithoutAnyContentArea) {
  writeFile(contentDir() + "/tmp/x.part", "partial");  // tmp but no files folder
  auto store = start();
  EXPECT_EQ(store->loadCur()->m->Version, 3);
  EXPECT_FALSE(exists(contentDir() + "/tmp"));
  auto missing = newContent(tmp / "no/such/folder", DirView(gameDir()), baseM, key.pub());
  EXPECT_EQ(missing->loadCur()->m->Version, 3);
}

TEST_F(Store, HaveChecksBlobThenSameBaselineEntry) {
  auto store = start();
  const GameFile fresh{"snd/ping.ogg", "OggS-four"};
  const FileEntry e = fresh.entry();
  EXPECT_FALSE(store->have(e.P, e.H, e.S));
  writeFile(blob(fresh), fresh.data);
  EXPECT_TRUE(store->have(e.P, e.H, e.S));
  EXPECT_FALSE(store->have(e.P, e.H, e.S + 1));
  EXPECT_FALSE(store->have(e.P, e.H, e.S - 1));
  // A link to a regular file of the right size counts (the status query follows links).
  fs::remove(blob(fresh));
  writeFile(tmp / "real.ogg", fresh.data);
  fs::create_symlink(tmp / "real.ogg", blob(fresh));
  EXPECT_TRUE(store->have(e.P, e.H, e.S));
  fs::remove(blob(fresh));
  fs::create_directories(blob(fresh));
  EXPECT_FALSE(store->have(e.P, e.H, e.S));

  // The baseline: same path and hash, the file itself not examined (missing here).
  const FileEntry b = base[1].entry();
  fs::remove(gameDir() + "/a.js");
  EXPECT_TRUE(store->have(b.P, b.H, b.S));
  EXPECT_TRUE(store->have(b.P, b.H, b.S + 100));
  EXPECT_FALSE(store->have("other.js", b.H, b.S));
  EXPECT_FALSE(store->have(b.P, std::string(64, '0'), b.S));
  EXPECT_EQ(store->blobPath(b.H), dataDir() + "/content/files/" + b.H);
}

// Reads what open gives; the file closes when it goes.
struct Served {
  bool found = false;
  int64_t size = 0;
  std::string bytes;
};
Served serve(const content& store, const active& set, const std::string& path) {
  std::optional<OpenFile> f = store.open(set, path);
  if (!f) return Served{};
  Served s{true, f->size, {}};
  const int fd = f->fd.get();
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << path;
  EXPECT_GE(::lseek(fd, 0, SEEK_END), 0) << path;  // seekable
  EXPECT_EQ(::lseek(fd, 0, SEEK_SET), 0);
  s.bytes = testing::readAll(fd);
  return s;
}

TEST_F(Store, OpenPrefersTheBlobAndFallsBackToTheBaseline) {
  stageCached(4, next);
  fs::remove(blob(next[2]));  // img/logo.png only in the baseline
  auto store = start();
  auto cur = store->loadCur();
  ASSERT_EQ(cur->m->Version, 4);

  auto s = serve(*store, *cur, "a.js");
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.bytes, next[1].data);
  s = serve(*store, *cur, "img/logo.png");
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.bytes, "PNG-baseline");

  // Both a blob and the identical baseline file: the blob (told apart here by its bytes).
  writeFile(blob(next[2]), "PNG-fromblob");
  s = serve(*store, *cur, "img/logo.png");
  EXPECT_EQ(s.bytes, "PNG-fromblob");
  // A blob of the wrong size is passed over for the baseline file.
  writeFile(blob(next[2]), "PNG-fromblob-too-long");
  s = serve(*store, *cur, "img/logo.png");
  EXPECT_EQ(s.bytes, "PNG-baseline");
  // A folder in the blob's place likewise.
  fs::remove(blob(next[2]));
  fs::create_directories(blob(next[2]));
  s = serve(*store, *cur, "img/logo.png");
  EXPECT_EQ(s.bytes, "PNG-baseline");
}

TEST_F(Store, OpenNotFound) {
  auto store = start();
  auto cur = store->loadCur();
  writeFile(gameDir() + "/unlisted.txt", "in the folder but not in the manifest");
  writeFile(gameDir() + "/sub/secret.txt", "x");
  for (const char* p : {"unlisted.txt", "sub/secret.txt", "Index.html", "", "/index.html", "../app/game/a.js"}) {
    EXPECT_FALSE(serve(*store, *cur, p).found) << p;
  }
  // Listed, no blob, baseline file gone: not found, though have() says available.
  fs::remove(gameDir() + "/a.js");
  EXPECT_FALSE(serve(*store, *cur, "a.js").found);
  const FileEntry a = base[1].entry();
  EXPECT_TRUE(store->have(a.P, a.H, a.S));

  // A set whose entry differs from the baseline's hash, without a blob: not found.
  auto other = newActive(testing::makeManifest(5, {{"index.html", "<p>other</p>"}}));
  EXPECT_FALSE(serve(*store, *other, "index.html").found);
}

TEST_F(Store, OpenGivesTheEntrySizeNotTheFileSize) {
  auto store = start();
  auto cur = store->loadCur();
  writeFile(gameDir() + "/index.html", "<html><body>baseline</body></html> and more");
  auto s = serve(*store, *cur, "index.html");
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.size, static_cast<int64_t>(base[0].data.size()));
}

int openDescriptors() {
  int n = 0;
  DIR* d = ::opendir("/dev/fd");
  if (d == nullptr) return -1;
  while (::readdir(d) != nullptr) ++n;
  ::closedir(d);
  return n;
}

TEST_F(Store, EveryOpenedFileCloses) {
  stageCached(4, next);
  fs::remove(blob(next[2]));
  auto store = start();
  auto cur = store->loadCur();
  int before = openDescriptors();
  for (int i = 0; i < 200; ++i) {
    for (const char* p : {"a.js", "img/logo.png", "index.html", "missing"}) {
      store->open(*cur, p);  // what it opened closes at once
    }
  }
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Store, NewActiveIndexesEveryEntry) {
  auto set = newActive(testing::makeManifest(4, next));
  ASSERT_EQ(set->byPath.size(), next.size());
  for (const auto& f : next) {
    auto it = set->byPath.find(f.p);
    ASSERT_NE(it, set->byPath.end());
    EXPECT_EQ(it->second.H, f.entry().H);
    EXPECT_EQ(it->second.S, f.entry().S);
  }
}

TEST_F(Store, PendingAndCurrentReferences) {
  auto store = start();
  EXPECT_FALSE(store->loadPending());
  auto four = newActive(testing::makeManifest(4, next));
  store->storePending(four);
  EXPECT_EQ(store->loadPending(), four);
  // Promotion: the pending set becomes the served one, once.
  EXPECT_EQ(store->promote(nullptr), four);
  EXPECT_FALSE(store->loadPending());
  EXPECT_EQ(store->loadCur(), four);
  EXPECT_FALSE(store->promote(nullptr));
  EXPECT_EQ(store->loadCur(), four);
}

}  // namespace
}  // namespace tw
