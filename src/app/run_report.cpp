#include "app/run_report.h"

#include "app/run_log.h"
#include "platform/platform.h"
#include "update/update_state.h"

namespace tw {

void logStart(const Options& o, int64_t selfVersion, const std::string& ownPath, const std::string& dataDir,
              const std::string& bases) {
  std::string line = "start: launcher version " + std::to_string(selfVersion) + " at " +
                     (ownPath.empty() ? "(unknown path)" : ownPath) + ", data folder " + dataDir + ", port " +
                     std::to_string(o.port);
  if (!o.gameRoot.empty()) line += ", game root " + o.gameRoot;
  if (o.serveOnly) line += ", serve only";
  line += bases.empty() ? ", updates off" : ", update bases " + bases;
  logLine(line);  // URLs lose any user name, password and query in the log
}

void logUpdates(updateState& st) {
  st.observer = [last = st.snapshot()](const updateSnapshot& r) mutable {
    if (r.State != last.State || r.Error != last.Error) {
      if (r.State == UpdatePhase::error) {
        logLine("update check: error: " + r.Error);
      } else if (r.State == UpdatePhase::uptodate) {
        logLine("update check: done, game version " + std::to_string(r.CurrentVersion) + " served");
      } else {
        logLine("update check: " + std::string(stateText(r.State)));
      }
    }
    if (r.ContentReady && !last.ContentReady)
      logLine("update: game version " + std::to_string(r.ContentVersion) + " ready for the next load of the page");
    if (r.LauncherReady && !last.LauncherReady)
      logLine("update: launcher version " + std::to_string(r.LauncherVersion) + " ready for the next start");
    if (r.CurrentVersion != last.CurrentVersion)
      logLine("update: now serving game version " + std::to_string(r.CurrentVersion));
    last = r;
  };
}

void fatal(const std::string& message) {
  logLine("fatal error: " + message);
  platform::fail(message);
}

}  // namespace tw
