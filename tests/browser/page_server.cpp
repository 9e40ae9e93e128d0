// Test-only: serves one game through the real content store, status holder and HTTP server,
// and lets a browser test drive the status record from standard input.
//
//   page_server GAME_DIR DATA_DIR
//
// GAME_DIR holds baseline.json and game/; DATA_DIR is the store's data folder (made by the
// caller, which also removes it). Prints "port N" once the server listens on 127.0.0.1, then
// answers each command line with one line ("ok", a value, or "error ..."):
//
//   index PATH          the next staged set's index page gets the bytes of PATH (as a blob)
//   ready VERSION NAME  stages a pending set: the served set's files (and the index page above,
//                       if given) under a manifest of this version and name (the rest of the
//                       line, may be empty), and announces it as the updater does
//   launcher VERSION    announces a replaced launcher of this version
//   state               the status record as /__update writes it
//   alive               the liveness clock (seconds)
//   gone                when a page last said it was going away (0: not since the last `gone`)
//   checks              how many update checks /__check has started (each returns at once)
//   quit                ends the process (so does the end of standard input)
#include <sys/socket.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/routes.h"
#include "base/dir_view.h"
#include "base/file_util.h"
#include "base/sha256.h"
#include "http/server.h"
#include "manifest/manifest.h"
#include "store/content.h"
#include "testing/loopback.h"
#include "update/update_state.h"

namespace {

std::optional<int64_t> number(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Splits "WORD REST": the first word and everything after the first space.
std::pair<std::string, std::string> split(const std::string& line) {
  auto sp = line.find(' ');
  if (sp == std::string::npos) return {line, ""};
  return {line.substr(0, sp), line.substr(sp + 1)};
}

// Stores `bytes` as a blob of the data folder and returns its entry for index.html.
tw::Result<tw::FileEntry> storeIndexBlob(const tw::content& store, const std::string& bytes) {
  tw::FileEntry e{"index.html", tw::sha256Hex(bytes), static_cast<int64_t>(bytes.size())};
  if (auto r = tw::makeDirs(tw::joinPath(store.dataDir, "content/files")); !r) return r.error();
  if (auto r = tw::writeAtomic(store.blobPath(e.H), bytes); !r) return r.error();
  return e;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: page_server GAME_DIR DATA_DIR\n";
    return 2;
  }
  const std::string gameDir = argv[1];
  const std::string dataDir = argv[2];

  auto baseline = tw::readFile(tw::joinPath(gameDir, "baseline.json"));
  if (!baseline) {
    std::cerr << baseline.error().text << "\n";
    return 1;
  }
  auto baseM = tw::parseManifest(*baseline);
  if (!baseM) {
    std::cerr << baseM.error().text << "\n";
    return 1;
  }

  std::unique_ptr<tw::content> store =
      tw::newContent(dataDir, tw::DirView(tw::joinPath(gameDir, "game")), *baseM, "");
  tw::updateState state(store->loadCur()->m->Version);
  // Static: a check's thread may still run while the process ends.
  static std::atomic<int> checks{0};
  state.trigger = [] { checks.fetch_add(1); };

  std::unique_ptr<tw::testing::LoopbackListener> listener;
  try {
    listener = std::make_unique<tw::testing::LoopbackListener>(0, SOMAXCONN);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  auto server = tw::httpServer::start(listener->fd(), tw::handler(*store, state));
  if (!server) {
    std::cerr << server.error().text << "\n";
    return 1;
  }
  std::cout << "port " << listener->port() << std::endl;

  std::optional<tw::FileEntry> nextIndex;
  std::string line;
  while (std::getline(std::cin, line)) {
    auto [cmd, rest] = split(line);
    if (cmd == "quit") break;
    if (cmd == "index") {
      auto bytes = tw::readFile(rest);
      if (!bytes) {
        std::cout << "error " << bytes.error().text << std::endl;
        continue;
      }
      auto entry = storeIndexBlob(*store, *bytes);
      if (!entry) {
        std::cout << "error " << entry.error().text << std::endl;
        continue;
      }
      nextIndex = *entry;
      std::cout << "ok" << std::endl;
    } else if (cmd == "ready") {
      auto [versionText, name] = split(rest);
      auto version = number(versionText);
      if (!version) {
        std::cout << "error bad version" << std::endl;
        continue;
      }
      auto m = std::make_shared<tw::Manifest>(*store->loadCur()->m);
      m->Version = *version;
      m->Name = name;
      if (nextIndex) {
        for (auto& f : m->Files) {
          if (f.P == "index.html") f = *nextIndex;
        }
        nextIndex.reset();
      }
      std::shared_ptr<const tw::Manifest> staged = m;
      store->storePending(tw::newActive(staged));
      state.set([&](tw::updateSnapshot& s) {
        s.ContentReady = true;
        s.ContentVersion = staged->Version;
        s.ContentName = staged->Name;
        s.Notes = staged->Notes;
      });
      std::cout << "ok" << std::endl;
    } else if (cmd == "launcher") {
      auto version = number(rest);
      if (!version) {
        std::cout << "error bad version" << std::endl;
        continue;
      }
      state.set([&](tw::updateSnapshot& s) {
        s.LauncherReady = true;
        s.LauncherVersion = *version;
      });
      std::cout << "ok" << std::endl;
    } else if (cmd == "state") {
      std::cout << tw::toJson(state.snapshot()) << std::flush;
    } else if (cmd == "checks") {
      std::cout << checks.load() << std::endl;
    } else if (cmd == "alive") {
      std::cout << store->lastAlive.load() << std::endl;
    } else if (cmd == "gone") {
      std::cout << store->lastGone.exchange(0) << std::endl;
    } else {
      std::cout << "error unknown command " << cmd << std::endl;
    }
  }
  (*server)->stop();
  return 0;
}
