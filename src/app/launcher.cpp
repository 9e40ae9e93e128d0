#include "app/launcher.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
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
#include "platform/package_managed.h"
#include "platform/platform.h"
#include "store/content.h"
#include "store/update_state.h"
#include "update/cancel_signal.h"
#include "update/updater.h"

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
  // libcurl's global state, once, before any thread starts (the probe and the updater use it).
  curl_global_init(CURL_GLOBAL_DEFAULT);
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

  // The updater, only when updating is on. Its trigger is installed before the server starts
  // answering /__check; the updater, the signal and the holder live to the end of the process.
  // Only the copy that owns the content area may change it: another copy of the launcher on the
  // same data folder (each on a port of its own) serves what is there and makes no updater.
  auto* cancel = new CancelSignal;
  updater* up = nullptr;
  if (!opts.noUpdate && build::pubKey[0] != '\0' && store->ownsArea()) {
    auto bases = splitBases(!opts.updateBase.empty() ? std::string_view(opts.updateBase) : build::defaultBases);
    // An empty path leaves the launcher step out: a package-managed launcher is replaced by
    // the package manager, never by itself.
    const bool replaceable = own.ok && !platform::packageManaged(own);
    up = newUpdater(*store, *status, std::move(bases), replaceable ? own.path : "").release();
    status->trigger = [up, cancel] { (void)up->Check(*cancel); };
  }

  // The serving's final error is ignored; the window step goes on without it.
  auto server = httpServer::start(listener.get(), handler(*store, *status));
  if (server) server->release();
  if (up != nullptr) std::thread([up, cancel] { up->Run(*cancel); }).detach();

  auto port = boundPort(listener.get());
  runWindow(gameAddress(port ? *port : opts.port), opts.serveOnly, store);

  // Checks and transfers in flight are cut off where they stand; nothing waits for them.
  cancel->cancel();
  endProcess(0);
}

}  // namespace tw
