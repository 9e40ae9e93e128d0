// One update check of the real updater against an update base, from a baseline that has none
// of the release's files: every file is fetched (four transfers at a time), verified and
// stored as a blob, the manifest pair is written and the set staged.
//
//   update_bench [--no-flush] BASELINE_DIR DATA_DIR PUBKEY BASE
//
// BASELINE_DIR holds baseline.json and game/; DATA_DIR must not hold a content area yet.
// --no-flush: the updater's flushes and writebacks do nothing (the renames stay), so that the
// bench can tell what flushing costs; never a shipped setting.
// Prints "seconds S bytes N" for the check alone (start-up of the store excluded) and ends
// with status 1 when the check failed or staged nothing.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>

#include "base/dir_view.h"
#include "base/file_util.h"
#include "manifest/manifest.h"
#include "store/content.h"
#include "update/cancel_signal.h"
#include "update/update_state.h"
#include "update/updater.h"

int main(int argc, char** argv) {
  tw::UpdaterOptions o;
  if (argc > 1 && std::string_view(argv[1]) == "--no-flush") {
    o.disk.flush = [](int, const std::string&, tw::Flush) { return 0; };
    o.disk.writeback = [](int, int64_t, int64_t) {};
    --argc;
    ++argv;
  }
  if (argc != 5) {
    std::fprintf(stderr, "usage: update_bench [--no-flush] BASELINE_DIR DATA_DIR PUBKEY BASE\n");
    return 2;
  }
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string root = argv[1];
  auto bytes = tw::readFile(tw::joinPath(root, "baseline.json"));
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().text.c_str());
    return 1;
  }
  auto baseM = tw::parseManifest(*bytes);
  if (!baseM) {
    std::fprintf(stderr, "baseline: %s\n", baseM.error().text.c_str());
    return 1;
  }
  auto store = tw::newContent(argv[2], tw::DirView(tw::joinPath(root, "game")), *baseM, argv[3]);
  tw::updateState state(store->loadCur()->m->Version);
  tw::CancelSignal ctx;
  auto up = tw::newUpdater(*store, state, {argv[4]}, "", std::move(o));

  const auto start = std::chrono::steady_clock::now();
  auto r = up->Check(ctx);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!r) {
    std::fprintf(stderr, "check failed: %s\n", r.error().text.c_str());
    return 1;
  }
  auto pending = store->loadPending();
  if (!pending) {
    std::fprintf(stderr, "check staged nothing\n");
    return 1;
  }
  long long total = 0;
  for (const auto& f : pending->m->Files) total += f.S;
  std::printf("seconds %.4f bytes %lld\n", secs, total);
  return 0;
}
