// What the launcher tells its run log (app/run_log.h) about itself: the choices made at
// start-up, the outcome of each update check and fatal errors. The window step writes its own
// lines.
#pragma once

#include <cstdint>
#include <string>

#include "app/command_line.h"

namespace tw {

class updateState;

// One line with the launcher's version, its own path, the data folder and the options that
// shape the run; `bases` are the update bases in use, empty when updating is off.
void logStart(const Options& o, int64_t selfVersion, const std::string& ownPath, const std::string& dataDir,
              const std::string& bases);

// Installs the holder's observer: one line for each check's start and outcome (its error
// included), each content set or launcher build made ready, and each promotion. Called before
// any thread uses the holder.
void logUpdates(updateState& st);

// Writes "fatal error: MESSAGE" to the run log, then platform::fail(message): the dialog, and
// the end of the process with status 1.
[[noreturn]] void fatal(const std::string& message);

}  // namespace tw
