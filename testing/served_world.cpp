/*
 * Builds a World on disk and in memory and serves it through a real HTTP server. newWorld goes in
 * order of need: files, manifest, store, state, then the handler over the last two. serveWorld
 * hands the server a handler and the listener's socket, and Served stops that server when it is
 * destroyed.
 */
#include "testing/served_world.h"

#include <filesystem>
#include <stdexcept>

#include "base/sha256.h"
#include "testing/signed_manifests.h"

namespace tw::testing {

namespace fs = std::filesystem;

std::shared_ptr<World> newWorld(const std::map<std::string, std::string>& files) {
  auto w = std::make_shared<World>();
  w->gameDir = w->dir.path() + "/game";
  w->dataDir = w->dir.path() + "/data";
  fs::create_directories(w->gameDir);
  fs::create_directories(w->dataDir);
  w->files = files;
  for (const auto& [path, data] : files) writeFile(w->gameDir + "/" + path, data);
  w->baseM = manifestOf(3, files);
  w->store = newContent(w->dataDir, DirView(w->gameDir), w->baseM, "");
  w->state = std::make_unique<updateState>(w->baseM->Version);
  // World declares store and state before h, so both outlive the handler made from them.
  w->h = std::make_unique<handler>(*w->store, *w->state);
  return w;
}

// setFiles is the whole new set, not a change list: a baseline path left out of it is absent from
// the new manifest. Only bytes that differ from the baseline at the same path become blobs, and
// equal bytes under two paths share one blob.
std::shared_ptr<const active> World::stageSet(int64_t version, const std::map<std::string, std::string>& setFiles) {
  for (const auto& [path, data] : setFiles) {
    auto base = files.find(path);
    if (base != files.end() && base->second == data) continue;  // served from the baseline
    writeFile(store->blobPath(sha256Hex(data)), data);
  }
  return newActive(manifestOf(version, setFiles));
}

Served::~Served() {
  // server is null when serveWorld threw before setting it. Stopping here comes before members are
  // destroyed, so the listening socket is still open.
  if (server) server->stop();
}

std::unique_ptr<Served> serveWorld(std::shared_ptr<World> world, Handler wrap) {
  auto s = std::make_unique<Served>();
  s->world = world;
  s->port = s->listener.port();
  // Captures the shared_ptr by value; a reference would dangle once serveWorld returns.
  Handler h = wrap ? std::move(wrap) : Handler([world](const Request& req) { return (*world->h)(req); });
  auto started = httpServer::start(s->listener.fd(), std::move(h));
  if (!started) throw std::runtime_error(started.error().text);
  s->server = std::move(*started);
  return s;
}

std::map<std::string, std::string> sampleGame() {
  // The explicit length (8 + 4 + 4 = 16) is needed because the literal contains zero bytes, at
  // which a plain conversion would stop.
  std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  png += std::string(40, '\x01');
  std::string mp3;
  // Values wrap at 256, so i = 37 gives 259 - 256 = 3.
  for (int i = 0; i < 1000; ++i) mp3 += static_cast<char>(i * 7);
  std::string bin("\x00\x01\x02\x03\xfe\xff", 6);
  return {
      {"index.html", "<html><body><p>game</p></body></html>\n"},
      {"Index.html", "<p>capital</p>\n"},
      {"game.js", "console.log('hi');\n"},
      {"img/Logo.PNG", png},
      {"notes.txt", "some notes\n"},
      {"readme", "plain words without an extension\n"},
      {"page.xyz", "<!DOCTYPE html><title>x</title>\n"},
      {"blob.dat", bin},
      {"sfx/hit.mp3", mp3},
      {"empty.json", ""},
      {"__TAMBLEWICK", "a game file named like an endpoint\n"},
      {"dir/a b.txt", "spaced\n"},
  };
}

}  // namespace tw::testing
