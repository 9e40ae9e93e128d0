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
#include "app/copy_proof.h"
#include "app/listener.h"
#include "app/probe.h"
#include "app/routes.h"
#include "app/run_log.h"
#include "app/run_report.h"
#include "app/serving.h"
#include "app/user_key.h"
#include "app/window.h"
#include "base/build_info.h"
#include "manifest/manifest.h"
#include "platform/baseline_source.h"
#include "platform/fatal_report.h"
#include "platform/package_managed.h"
#include "platform/platform.h"
#include "store/content.h"
#include "store/content_area.h"
#include "update/cancel_signal.h"
#include "update/launcher_update.h"
#include "update/update_state.h"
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

// In window mode the terminal, if any, learns where the game is and how the launcher ends:
// standard output stays for what serve-only prints.
void tellTerminal(const std::string& url, bool otherCopy) {
  const std::string me = std::string(build::appId) + ": ";
  const std::string text =
      otherCopy ? me + "the game is already served by another copy at " + url + "\n" + me +
                      "it opens in a browser window; this launcher ends with that window (Ctrl-C ends it now)\n"
                : me + "the game is served at " + url + "\n" + me +
                      "it opens in a browser window; closing that window ends the launcher (Ctrl-C ends it now)\n";
  std::fputs(text.c_str(), stderr);
}

// The window-only path: another copy of this user's serves the game at `port`.
[[noreturn]] void showOtherCopy(int64_t port, bool serveOnly) {
  logLine("another copy serves the game: window on " + gameAddress(port));
  if (!serveOnly) tellTerminal(gameAddress(port), true);
  runWindow(gameAddress(port), serveOnly, nullptr);
  logLine("end");
  endProcess(0);
}

// The baseline game and its manifest, or the end of the process through the dialog.
std::pair<platform::Baseline, std::shared_ptr<const Manifest>> loadBaseline(const Options& o) {
  auto baseline = platform::baselineSource(o.gameRoot);
  if (!baseline) fatal(platform::baselineMissingMessage(o.gameRoot, platform::ownPath()));
  auto manifest = parseManifest(baseline->manifest);
  if (!manifest) {
    fatal(platform::withDetail(
        "Le jeu embarqué est illisible : son fichier baseline.json est abîmé. Réinstallez le jeu.",
        manifest.error().text));
  }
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

  // Room for the connections of any local program beside the game's own.
  const long long descriptors = platform::raiseDescriptorLimit();
  const platform::OwnPath own = platform::ownPath();  // used as far as it was resolved
  cleanupOld(own.path);
  const std::string dataDir = chooseDataDir(opts);
  openRunLog(dataDir);
  const bool updating = !opts.noUpdate && build::pubKey[0] != '\0';
  logStart(opts, build::selfVersion, own.path, dataDir,
           !updating ? "" : !opts.updateBase.empty() ? opts.updateBase : build::defaultBases);
  logLine("descriptor limit " + std::to_string(descriptors));

  // The user's key that proves one copy to another: in the default data folder whatever
  // `data-dir` says, so that every copy of this user's finds the same one. Read (or made) only
  // when a proof is asked for or checked; the server's threads use it to the end.
  const auto* userKey = new UserKey(platform::defaultDataDir());

  auto preferred = listenLoopback(opts.port);
  // Another copy of this user's serves the game: show its address and end with the window.
  if (!preferred && ours(opts.port, *userKey)) showOtherCopy(opts.port, opts.serveOnly);
  // One data folder, one server: when another running copy owns this folder's content area,
  // show that copy's game rather than serve beside it.
  AreaClaim area = claimArea(dataDir);
  if (!area.owned()) {
    if (auto owner = owningCopy(dataDir, area, *userKey)) showOtherCopy(*owner, opts.serveOnly);
  }

  auto [baseline, baseManifest] = loadBaseline(opts);

  // Open to the end of the process: the server accepts on it.
  UniqueFd listener;
  if (preferred) {
    listener = std::move(*preferred);
  } else {
    logLine("port " + std::to_string(opts.port) + " is not ours to use: a port of the system's choosing");
    auto fallback = listenLoopback(0);
    if (!fallback) {
      fatal(platform::withDetail(
          "Impossible d'ouvrir un port local : le système refuse au jeu l'adresse dont il a besoin. "
          "Redémarrez l'ordinateur, puis relancez le jeu.",
          fallback.error().text));
    }
    listener = std::move(*fallback);
  }

  // Lives to the end of the process; the server's threads use it.
  content* store = newContent(dataDir, std::move(baseline.game), baseManifest, build::pubKey, std::move(area),
                              [](const std::string& line) { logLine(line); })
                       .release();
  auto* status = new updateState(store->loadCur()->m->Version);
  logUpdates(*status);

  // The updater, only when updating is on. Its trigger is installed before the server starts
  // answering /__check; the updater, the signal and the holder live to the end of the process.
  // Only the copy that owns the content area may change it: another copy of the launcher on the
  // same data folder (each on a port of its own) serves what is there and makes no updater. An
  // area that cannot be taken at all (a data folder that cannot be written) still gets one: its
  // checks end in the error state with the file system's text, and the launcher step still runs.
  auto* cancel = new CancelSignal;
  updater* up = nullptr;
  if (!opts.noUpdate && build::pubKey[0] != '\0' && (store->ownsArea() || store->areaError())) {
    auto bases = splitBases(!opts.updateBase.empty() ? std::string_view(opts.updateBase) : build::defaultBases);
    // An empty path leaves the launcher step out: a package-managed launcher is replaced by
    // the package manager, never by itself.
    const bool replaceable = own.ok && !platform::packageManaged(own);
    up = newUpdater(*store, *status, std::move(bases), replaceable ? own.path : "").release();
    status->trigger = [up, cancel] { (void)up->Check(*cancel); };
  }

  // A server that cannot start ends the launcher; the end of its accept loop is logged, and the
  // window step goes on without it.
  auto bound = boundPort(listener.get());
  const int64_t port = bound ? *bound : opts.port;
  const std::string token = randomHexDigits(tokenDigits);
  startServing(listener.get(), handler(*store, *status, {userKey, static_cast<int>(port), token}));
  // Where a later start on this data folder finds this copy; a failure only costs that start
  // its window on this copy's game.
  if (store->ownsArea()) (void)recordOwner(dataDir, {static_cast<int>(port), token});
  if (up != nullptr) std::thread([up, cancel] { up->Run(*cancel); }).detach();

  logLine("serving " + gameAddress(port));
  if (!opts.serveOnly) tellTerminal(gameAddress(port), false);
  runWindow(gameAddress(port), opts.serveOnly, store);
  logLine("end");

  // Checks and transfers in flight are cut off where they stand; nothing waits for them.
  cancel->cancel();
  endProcess(0);
}

}  // namespace tw
