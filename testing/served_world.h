// A game served as the launcher serves it: a baseline game folder with its manifest, a data
// folder, the content store and status holder built from them in a temporary folder, and the
// real server on a loopback port of the system's choosing.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "app/routes.h"
#include "http/server.h"
#include "manifest/manifest.h"
#include "store/content.h"
#include "testing/files.h"
#include "testing/loopback.h"
#include "update/update_state.h"

namespace tw::testing {

// Connection threads keep the whole world alive through the handler.
struct World {
  TempDir dir;
  std::string gameDir, dataDir;
  std::map<std::string, std::string> files;
  std::shared_ptr<const Manifest> baseM;
  std::unique_ptr<content> store;
  std::unique_ptr<updateState> state;
  std::unique_ptr<handler> h;

  // A content set of `version` whose extra files are stored as blobs in the data folder.
  std::shared_ptr<const active> stageSet(int64_t version, const std::map<std::string, std::string>& files);
};

// The baseline game (version 3) of the given files (path -> bytes).
std::shared_ptr<World> newWorld(const std::map<std::string, std::string>& files);

struct Served {
  std::shared_ptr<World> world;
  LoopbackListener listener;
  std::unique_ptr<httpServer> server;
  int port = 0;
  ~Served();
};

// Serves the world's handler on 127.0.0.1 (`wrap` may replace the handler).
std::unique_ptr<Served> serveWorld(std::shared_ptr<World> world, Handler wrap = nullptr);

// A dozen files of many kinds: pages, scripts, images, sound, no extension, an empty file.
std::map<std::string, std::string> sampleGame();

}  // namespace tw::testing
