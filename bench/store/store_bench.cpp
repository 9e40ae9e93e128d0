// Start-up of the content store with a cached, signed manifest of many entries whose blobs are
// all present (what newContent does: read, verify, parse, one status query per file, gc),
// against a peer measured in the same run: a plain C loop of stat() over the same blob files.
//
// usage: store_bench PEER_BINARY [files=20000] [runs=11]
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "base/file_util.h"
#include "base/sha256.h"
#include "store/content.h"
#include "testing/files.h"
#include "testing/signed_manifests.h"

using namespace tw;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PEER_BINARY [files] [runs]\n", argv[0]);
    return 2;
  }
  const std::string peer = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 20000;
  const int runs = argc > 3 ? std::atoi(argv[3]) : 11;

  testing::TempDir tmp;
  testing::TestKey key;
  const std::string data = tmp / "data";
  const std::string game = tmp / "game";

  // The game: files of a few hundred bytes in a hundred folders, as a real asset tree. The
  // baseline is an older version of the same tree (every tenth file differs).
  std::vector<FileEntry> cached, baseline;
  cached.reserve(static_cast<size_t>(files));
  std::ofstream list(tmp / "blobs.txt");
  for (int i = 0; i < files; ++i) {
    std::string p = i == 0 ? "index.html" : "assets/d" + std::to_string(i % 100) + "/file_" + std::to_string(i) + ".png";
    std::string bytes = "file " + std::to_string(i) + std::string(static_cast<size_t>(100 + i % 300), 'x');
    FileEntry e{p, sha256Hex(bytes), static_cast<int64_t>(bytes.size())};
    std::string blob = data + "/content/files/" + e.H;
    testing::writeFile(blob, bytes);
    list << blob << '\n';
    cached.push_back(e);
    if (i % 10 == 0) e.H = sha256Hex("old " + bytes);
    baseline.push_back(e);
  }
  list.close();
  testing::writeFile(game + "/index.html", "<body>old</body>");
  const std::string json = testing::manifestJson(2, cached, "new");
  testing::writeFile(data + "/content/manifest.json", json);
  testing::writeFile(data + "/content/manifest.json.sig", key.sign(json) + "\n");
  auto baseM = parseManifest(testing::manifestJson(1, baseline, "old"));
  if (!baseM) {
    std::fprintf(stderr, "baseline: %s\n", baseM.error().text.c_str());
    return 1;
  }
  const std::string pub = key.pub();
  const std::string peerCmd = peer + " " + (tmp / "blobs.txt");

  auto runPeer = [&]() -> double {
    FILE* p = ::popen(peerCmd.c_str(), "r");
    long long ns = -1;
    size_t regular = 0;
    if (p == nullptr || std::fscanf(p, "%lld %zu", &ns, &regular) != 2 || ::pclose(p) != 0 ||
        regular != static_cast<size_t>(files)) {
      std::fprintf(stderr, "peer failed\n");
      std::exit(1);
    }
    return static_cast<double>(ns) / 1e6;
  };
  auto runStore = [&]() -> double {
    auto t = Clock::now();
    auto store = newContent(data, DirView(game), *baseM, pub);
    double ms = msSince(t);
    if (store->loadCur()->m->Version != 2) {
      std::fprintf(stderr, "the cached set was not chosen\n");
      std::exit(1);
    }
    return ms;
  };

  // One of each first to warm the caches, then alternate.
  runPeer();
  runStore();
  std::vector<double> storeMs, peerMs;
  for (int r = 0; r < runs; ++r) {
    peerMs.push_back(runPeer());
    storeMs.push_back(runStore());
  }

  // Where the time goes, from one extra pass over the same steps.
  content probe(data, DirView(game), *baseM, pub);
  auto t = Clock::now();
  auto raw = readFile(data + "/content/manifest.json");
  double readMs = msSince(t);
  t = Clock::now();
  bool verified = verifyManifest(*raw, *readFile(data + "/content/manifest.json.sig"), pub).ok();
  double verifyMs = msSince(t);
  t = Clock::now();
  auto parsed = parseManifest(*raw);
  double parseMs = msSince(t);
  t = Clock::now();
  size_t have = 0;
  for (const auto& e : (*parsed)->Files) have += probe.have(e.P, e.H, e.S);
  double haveMs = msSince(t);
  t = Clock::now();
  auto cachedM = probe.loadCached();
  double loadCachedMs = msSince(t);
  t = Clock::now();
  auto set = newActive(*parsed);
  double activeMs = msSince(t);
  t = Clock::now();
  probe.gc(*set);
  double gcMs = msSince(t);
  if (!verified || have != static_cast<size_t>(files)) {
    std::fprintf(stderr, "probe failed\n");
    return 1;
  }

  // Each run of the store is paired with the peer run just before it, so that a change in the
  // machine's load affects both sides of a ratio alike.
  std::vector<double> ratios;
  for (size_t i = 0; i < storeMs.size(); ++i) ratios.push_back(storeMs[i] / peerMs[i]);
  double s = median(storeMs), p = median(peerMs);
  std::printf("content store start-up, %d cached entries, %zu-byte manifest, %d runs\n", files, json.size(), runs);
  std::printf("  newContent (read, verify, parse, stat each, gc): median %.2f ms\n", s);
  std::printf("  peer: C loop of stat() over the same %d blobs:   median %.2f ms\n", files, p);
  std::printf("  steps once: read %.2f, verify %.2f, parse %.2f, have() by path %.2f, loadCached %.2f, newActive %.2f, gc %.2f ms\n",
              readMs, verifyMs, parseMs, haveMs, loadCachedMs, activeMs, gcMs);
  std::printf("  ratio of the medians: %.2f\n", s / p);
  std::printf("ratio newContent / stat loop (median of paired runs): %.2f (goal: at most 1.50)\n", median(ratios));
  return 0;
}
