// What every fatal error leaves behind, whatever becomes of its dialog: the line
// "TITLE: MESSAGE" on standard error, TITLE the build's dialog title ("Tamblewick : Verdane") (for a player who started the launcher from
// a terminal, or when no dialog can be shown). The launcher's run log gets its line from the
// app (fatal in app/run_report.h).
#pragma once

#include <string>

namespace tw::platform {

void reportFatal(const std::string& message);

// A message for the player: the French text that says what happened and what to do, then the
// technical detail (an error text, in English) on a line of its own.
std::string withDetail(const std::string& french, const std::string& detail);

}  // namespace tw::platform
