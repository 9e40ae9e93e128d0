// The server under test: serves every file below a folder as a baseline game (a manifest made
// on the spot) on 127.0.0.1, prints the port and serves until killed.
//   http_bench_server FOLDER [PORT]
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <exception>
#include <memory>

#include "app/routes.h"
#include "base/sha256.h"
#include "http/server.h"
#include "store/content.h"
#include "testing/loopback.h"
#include "update/update_state.h"

// Hashes the whole folder once at start-up, builds the store and handler from that list, and only
// then opens the port, so a printed port means the manifest is complete.
int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FOLDER [PORT]\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  const fs::path root = fs::absolute(argv[1]);
  auto m = std::make_shared<tw::Manifest>();
  m->Schema = 1;
  m->Version = 1;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto h = tw::sha256File(e.path().string());
    if (!h) {
      std::fprintf(stderr, "%s\n", h.error().text.c_str());
      return 1;
    }
    // Paths are kept relative to the root with forward slashes: under /srv/game,
    // /srv/game/assets/a.png becomes assets/a.png.
    m->Files.push_back(tw::FileEntry{fs::relative(e.path(), root).generic_string(), h->hex, h->size});
  }
  const std::string dataDir = (root.parent_path() / "bench-data").string();
  static std::unique_ptr<tw::content> store = tw::newContent(dataDir, tw::DirView(root.string()), m, "");
  static tw::updateState state(m->Version);
  // Static storage lets the captureless lambda below use h; store and state are declared first
  // because h is built from them.
  static tw::handler h(*store, state);

  std::unique_ptr<tw::testing::LoopbackListener> listener;
  try {
    // Without a PORT argument, or with one that atoi cannot read, the port passed is 0.
    listener = std::make_unique<tw::testing::LoopbackListener>(argc > 2 ? std::atoi(argv[2]) : 0, 1024);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::printf("%d\n", listener->port());
  // Piped stdout is block-buffered, so without this flush a waiting script would not see the port
  // while serve runs.
  std::fflush(stdout);
  auto served = tw::serve(listener->fd(), [](const tw::Request& req) { return h(req); });
  if (!served) std::fprintf(stderr, "%s\n", served.error().text.c_str());
  return 1;
}
