#include "tools/publish/published_release.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <utility>
#include <vector>

#include "base/file_util.h"
#include "base/sha256.h"
#include "manifest/manifest.h"
#include "tools/publish/code_signature.h"
#include "tools/publish/game_scan.h"
#include "tools/publish/live_site.h"

namespace tw {

namespace {

// The first path whose file differs between the two lists (present in one only, or with
// another hash or size); empty when they name the same files.
std::string firstDifference(const std::vector<FileEntry>& a, const std::vector<FileEntry>& b) {
  std::map<std::string, std::pair<std::string, int64_t>> left, right;
  for (const auto& f : a) left[f.P] = {f.H, f.S};
  for (const auto& f : b) right[f.P] = {f.H, f.S};
  auto l = left.begin();
  auto r = right.begin();
  while (l != left.end() || r != right.end()) {
    if (r == right.end() || (l != left.end() && l->first < r->first)) return l->first;
    if (l == left.end() || r->first < l->first) return r->first;
    if (l->second != r->second) return l->first;
    ++l;
    ++r;
  }
  return {};
}

// A darwin build whose signer differs from the published one's.
Result<void> checkSigner(const PublishedBase& live, const std::string& key, const BinEntry& was,
                         const LauncherBuild& next) {
  auto old = live.readBuild(was.URL);
  if (!old) return Error{"the published " + key + " build: " + old.error().text};
  if (static_cast<int64_t>(old->size()) != was.S || sha256Hex(*old) != was.H) {
    return Error{"the published " + key + " build " + was.URL +
                 ": size or sha256 does not match the published manifest; repair the update base first"};
  }
  auto before = codeSigner(*old);
  if (!before) return Error{"the published " + key + " build " + was.URL + ": " + before.error().text};
  auto file = readFile(next.file);
  if (!file) return file.error();
  auto now = codeSigner(*file);
  if (!now) return Error{shownPath(next.file) + ": " + now.error().text};
  if (*now == *before) return {};
  return Error{"--launcher-build " + key + "=" + shownPath(next.file) + ": " + *now + ", but the published build " +
               was.URL + " is " + *before +
               ": players' Macs would take it for another program (what they allowed the game stays behind). "
               "Sign it as the published build is, or give --new-code-signature to change the signer on purpose"};
}

}  // namespace

Result<std::optional<PublishedBase>> readPublishedTree(const std::string& outDir) {
  const std::string manifestPath = outDir + "/updates/manifest.json";
  struct stat st {};
  if (::lstat(manifestPath.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<PublishedBase>();
    return pathError(manifestPath, errno);
  }
  PublishedBase live;
  live.where = shownPath(manifestPath);
  auto m = readFilePrefix(manifestPath, maxManifestBytes + 1);
  if (!m) return m.error();
  live.manifest = std::move(*m);
  auto s = readFilePrefix(manifestPath + ".sig", 1024);
  if (!s) return s.error();
  live.sig = std::move(*s);
  live.readBuild = [outDir](const std::string& url) -> Result<std::string> {
    return readFilePrefix(outDir + "/" + url, static_cast<size_t>(maxFileSize) + 1);
  };
  return std::optional<PublishedBase>(std::move(live));
}

Result<std::optional<PublishedBase>> readPublishedSite(const std::string& base) {
  const std::string manifestUrl = base + "/updates/manifest.json";
  auto m = fetchLive(manifestUrl, maxManifestBytes);
  if (!m) {
    if (isNotFound(m.error())) return std::optional<PublishedBase>();
    return m.error();
  }
  auto s = fetchLive(manifestUrl + ".sig", 1024);
  if (!s) return s.error();
  PublishedBase live;
  live.where = manifestUrl;
  live.manifest = std::move(*m);
  live.sig = std::move(*s);
  live.readBuild = [base](const std::string& url) { return fetchLive(base + "/" + url, static_cast<size_t>(maxFileSize)); };
  return std::optional<PublishedBase>(std::move(live));
}

Result<void> checkOverPublished(const PublishedBase& live, const BuiltManifest& next, const std::string& pub,
                                bool newSigner) {
  if (auto r = verifyManifest(live.manifest, live.sig, pub); !r) {
    return Error{live.where + ": not signed by this key (" + r.error().text +
                 "): players' launchers trust only the key that signed it, and would refuse this release with "
                 "\"signature does not match\". Sign with that key, or publish to a new update base with launchers "
                 "built for this key"};
  }
  auto was = parseManifest(live.manifest);
  if (!was) return Error{live.where + ": " + was.error().text + "; repair the update base first"};
  const Manifest& old = **was;
  const Manifest& now = *next.parsed;
  const std::string v = std::to_string(old.Version);
  if (now.Version < old.Version) {
    return Error{live.where + ": publishes version " + v + ", above " + std::to_string(now.Version) +
                 ": players' launchers take only a higher version, so this release would withdraw the update. "
                 "Release a version above " + v};
  }
  if (now.Version == old.Version) {
    std::string diff = firstDifference(old.Files, now.Files);
    if (!diff.empty()) {
      return Error{live.where + ": already publishes version " + v + " with other files (first: " + diff +
                   "): players who have version " + v + " would keep the old ones while new players get these. "
                   "Release them as version " + std::to_string(old.Version + 1)};
    }
  }
  if (!old.Launcher || !now.Launcher) return {};
  const std::string lv = std::to_string(old.Launcher->Version);
  if (now.Launcher->Version < old.Launcher->Version) {
    return Error{live.where + ": publishes launcher version " + lv + ", above " +
                 std::to_string(now.Launcher->Version) +
                 ": players' launchers would never take these builds. Give a --launcher-version above " + lv};
  }
  std::vector<Result<void>> failures;
  for (const auto& b : next.builds) {
    auto it = old.Launcher->Files.find(b.key);
    if (it == old.Launcher->Files.end() || (it->second.H == b.hash && it->second.S == b.size)) continue;
    if (now.Launcher->Version == old.Launcher->Version) {
      failures.push_back(Error{live.where + ": already publishes launcher version " + lv + " with another build for " +
                               b.key + ": players' launchers of version " + lv +
                               " would keep the old one. Give a --launcher-version above " + lv});
    } else if (b.key.rfind("darwin-", 0) == 0 && !newSigner) {
      failures.push_back(checkSigner(live, b.key, it->second, b));
    }
  }
  return joinErrors(failures);
}

}  // namespace tw
