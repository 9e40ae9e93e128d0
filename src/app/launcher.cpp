#include "app/launcher.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/listener.h"
#include "app/probe.h"
#include "app/window.h"
#include "build_config.h"
#include "http/handler.h"
#include "http/server.h"
#include "manifest/manifest.h"
#include "platform/baseline_source.h"
#include "platform/cleanup_old.h"
#include "platform/platform.h"
#include "store/content.h"
#include "store/update_state.h"

namespace tw {

namespace {

// Ends the process at once: nothing waits for the server, the updater or a download.
[[noreturn]] void endProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::string gameAddress(int64_t port) { return "http://127.0.0.1:" + std::to_string(port) + "/index.html"; }

// The command line; `version`, usage requests and errors end the process here.
Options readCommandLine(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedCommandLine parsed = parseCommandLine(argc > 0 ? argv[0] : "", args);
  if (parsed.exitStatus >= 0) {
    std::fputs(parsed.stderrText.c_str(), stderr);
    endProcess(parsed.exitStatus);
  }
  if (parsed.options.version) {
    std::printf("%lld\n", build::selfVersion);
    endProcess(0);
  }
  return parsed.options;
}

// The data folder, published to this process and the browsers it starts.
std::string chooseDataDir(const Options& o) {
  std::string dir = o.dataDir.empty() ? platform::defaultDataDir() : o.dataDir;
  ::setenv("TAMBLE_DATA_DIR", dir.c_str(), 1);  // a failure is ignored
  return dir;
}

// The baseline game and its manifest, or the end of the process through the dialog.
std::pair<platform::Baseline, std::shared_ptr<const Manifest>> loadBaseline(const Options& o) {
  auto baseline = platform::baselineSource(o.gameRoot);
  if (!baseline) platform::fail(baseline.error().text);
  auto manifest = parseManifest(baseline->manifest);
  if (!manifest) platform::fail("Le jeu embarqué est illisible : " + manifest.error().text);
  return {std::move(*baseline), std::move(*manifest)};
}

}  // namespace

void runLauncher(int argc, char** argv) {
  const Options opts = readCommandLine(argc, argv);
  // The serve-only ending waits for SIGINT with sigwait: block it before any thread starts so
  // that no other thread takes it.
  if (opts.serveOnly) blockInterrupt();

  const platform::OwnPath own = platform::ownPath();  // used as far as it was resolved
  platform::cleanupOld(own.path);
  const std::string dataDir = chooseDataDir(opts);

  auto preferred = listenLoopback(opts.port);
  if (!preferred && ours(opts.port)) {
    // Another copy serves the game: show its address and end with the window.
    runWindow(gameAddress(opts.port), opts.serveOnly, nullptr);
    endProcess(0);
  }

  auto [baseline, baseManifest] = loadBaseline(opts);

  // Open to the end of the process: the server accepts on it.
  UniqueFd listener;
  if (preferred) {
    listener = std::move(*preferred);
  } else {
    auto fallback = listenLoopback(0);
    if (!fallback) platform::fail("Impossible d'ouvrir un port local : " + fallback.error().text);
    listener = std::move(*fallback);
  }

  // Lives to the end of the process; the server's threads use it.
  content* store = newContent(dataDir, std::move(baseline.game), baseManifest, build::pubKey).release();
  auto* status = new updateState(store->loadCur()->m->Version);

  // UPDATER (cancellation signal, newUpdater, trigger, updater loop): wired in here once the
  // update library lands. Only when !opts.noUpdate and build::pubKey is not empty; the bases
  // come from opts.updateBase when set, else build::defaultBases.

  // The serving's final error is ignored; the window step goes on without it.
  auto server = httpServer::start(listener.get(), handler(*store, *status));
  if (server) server->release();

  auto port = boundPort(listener.get());
  runWindow(gameAddress(port ? *port : opts.port), opts.serveOnly, store);

  endProcess(0);
}

}  // namespace tw
