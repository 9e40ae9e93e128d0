// A content store, a status holder and an updater in a temporary folder, for the updater's
// tests: a baseline game on disk, update sites served from memory by a FaultServer (manifests
// signed with a key made for the test), and helpers to look at what a check left behind.
// Header-only; tests that include it link `update` and `tamble_testing`.
//
//   UpdateWorld w({{"index.html", "v1"}}, 1);
//   SiteFiles site = w.release(2, {{"index.html", "v2"}, {"a.js", "x"}});
//   FaultServer server(site.handler());
//   w.start({server.base()});
//   w.up->Check(w.ctx);
#pragma once

#include <curl/curl.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "store/content_layout.h"
#include "store/content.h"
#include "testing/curl_init.h"
#include "testing/fault_server.h"
#include "testing/files.h"
#include "testing/signed_manifests.h"
#include "update/cancel_signal.h"
#include "update/http_client.h"
#include "update/update_state.h"
#include "update/updater.h"

namespace tw::testing {

// An update site in memory: targets ("/updates/manifest.json", "/play/a%20b.js") to bodies,
// and per-target replies that replace the plain answer. handler() answers 404 elsewhere.
struct SiteFiles {
  std::map<std::string, std::string> files;  // decoded target -> body
  std::map<std::string, FaultReply> overrides;  // decoded target -> reply

  FaultServer::Handler handler() const {
    return [files = files, overrides = overrides](const FaultRequest& r) {
      std::string target = r.target;
      if (target.rfind("http://", 0) == 0) target = target.substr(target.find('/', 7));  // proxy form
      target = percentDecode(target);
      if (auto o = overrides.find(target); o != overrides.end()) return o->second;
      if (auto f = files.find(target); f != files.end()) return FaultServer::ok(f->second);
      return FaultServer::status("404 Not Found", "not here");
    };
  }
  const std::string& manifest() const { return files.at("/updates/manifest.json"); }
  void put(const std::string& target, FaultReply r) { overrides[target] = std::move(r); }
};

struct UpdateWorld {
  TempDir t;
  TestKey key;
  std::shared_ptr<const Manifest> baseM;
  std::unique_ptr<content> store;
  std::unique_ptr<updateState> state;
  CancelSignal ctx;
  std::unique_ptr<updater> up;

  // The baseline game (written to t/game) at `version`; `pub` empty means the world's own key.
  explicit UpdateWorld(const std::vector<GameFile>& baseline = {{"index.html", "<p>v1</p>"}}, int64_t version = 1,
                       const std::string& pub = "") {
    for (const auto& f : baseline) writeFile(gameDir() + "/" + f.p, f.data);
    baseM = makeManifest(version, baseline);
    store = newContent(dataDir(), DirView(gameDir()), baseM, pub.empty() ? key.pub() : pub);
    state = std::make_unique<updateState>(store->loadCur()->m->Version);
  }

  // A restart on the same folders: a new store (which cleans the content area) and a new holder;
  // the updater is made again by start().
  void reopen() {
    up.reset();
    store.reset();  // its lock on the content area goes with it
    store = newContent(dataDir(), DirView(gameDir()), baseM, key.pub());
    state = std::make_unique<updateState>(store->loadCur()->m->Version);
  }

  std::string gameDir() const { return t / "game"; }
  std::string dataDir() const { return t / "data"; }
  std::string contentDir() const { return layout().dir; }
  ContentLayout layout() const { return ContentLayout(dataDir()); }

  void start(std::vector<std::string> bases, UpdaterOptions o = {}) {
    up = newUpdater(*store, *state, std::move(bases), "", std::move(o));
  }

  // A signed release of `files` at `version`: the manifest, its signature and every file under
  // "/play/".
  SiteFiles release(int64_t version, const std::vector<GameFile>& files, const std::string& name = "") const {
    SiteFiles s;
    std::vector<FileEntry> entries;
    for (const auto& f : files) {
      entries.push_back(f.entry());
      s.files["/play/" + f.p] = f.data;
    }
    s.files["/updates/manifest.json"] = manifestJson(version, entries, name);
    s.files["/updates/manifest.json.sig"] = key.sign(s.files["/updates/manifest.json"]);
    return s;
  }

  // Whether a blob of these bytes is stored.
  bool hasBlob(const std::string& data) const { return std::filesystem::exists(store->blobPath(sha256Hex(data))); }
  // The names left in content/tmp.
  std::vector<std::string> partFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(layout().tmp, ec)) out.push_back(e.path().filename());
    return out;
  }
  // The names in the content area other than the store's own lock files: what checks wrote.
  std::vector<std::string> contentWritten() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(contentDir(), ec)) {
      if (e.path().filename() != contentNames::lock && e.path().filename() != contentNames::serving) out.push_back(e.path().filename());
    }
    return out;
  }
  bool manifestStored() const { return std::filesystem::exists(layout().manifest); }
  int64_t pendingVersion() const {
    auto p = store->loadPending();
    return p ? p->m->Version : 0;
  }
};

// The "/play/" targets among a server's requests (direct or in proxy form), decoded.
inline std::vector<std::string> playTargets(const FaultServer& s) {
  std::vector<std::string> out;
  for (std::string t : s.targets()) {
    if (t.rfind("http://", 0) == 0) t = t.substr(t.find('/', 7));  // proxy form
    std::string d = percentDecode(t);
    if (d.rfind("/play/", 0) == 0) out.push_back(d.substr(6));
  }
  return out;
}

}  // namespace tw::testing
