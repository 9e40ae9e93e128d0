// Test helpers for the server: a game folder with its manifest and a content store built from
// it in a temporary folder, a server on a loopback port of the system's choosing, and a raw
// HTTP/1.1 client that keeps its connection.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/test_support.h"
#include "http/handler.h"
#include "http/server.h"
#include "manifest/manifest.h"
#include "store/content.h"
#include "store/update_state.h"

namespace tw::testing {

// A manifest of `version` listing the given files (path -> bytes) with their hashes and sizes.
std::shared_ptr<const Manifest> manifestOf(int64_t version, const std::map<std::string, std::string>& files);

// A baseline game folder with its files, a data folder, the content store and status holder
// built from them, and a server serving them on 127.0.0.1. Connection threads keep the whole
// world alive through the handler.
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

std::shared_ptr<World> newWorld(const std::map<std::string, std::string>& files);

struct Served {
  std::shared_ptr<World> world;
  std::unique_ptr<httpServer> server;
  int listenFd = -1;
  int port = 0;
  ~Served();
};

// Binds 127.0.0.1:0 and serves the world's handler on it (`wrap` may replace the handler).
std::unique_ptr<Served> serveWorld(std::shared_ptr<World> world, Handler wrap = nullptr);

struct Reply {
  int status = 0;
  std::string statusLine;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  bool ok = false;  // a whole answer was read

  bool has(const std::string& name) const;
  std::string header(const std::string& name) const;  // case-insensitive; empty when absent
};

class Client {
 public:
  explicit Client(int port);
  ~Client();
  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool send(const std::string& raw);
  // Reads one answer; `head`: the request was HEAD (no body follows).
  Reply read(bool head = false);
  Reply request(const std::string& raw, bool head = false) { return send(raw) ? read(head) : Reply{}; }
  // "METHOD target HTTP/1.1" with Host and the given extra header lines.
  Reply get(const std::string& target, const std::string& extra = "", const std::string& method = "GET");
  // Whether the server closed the connection (reads EOF).
  bool closedByPeer();
  void close();

 private:
  int fd_ = -1;
  std::string buf_;
};

std::map<std::string, std::string> sampleGame();

}  // namespace tw::testing
