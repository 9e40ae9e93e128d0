// What every fatal error leaves behind, whatever becomes of its dialog: the line
// "Tamblewick : Verdane: MESSAGE" on standard error (for a player who started the launcher from
// a terminal, or when no dialog can be shown). The launcher's run log gets its line from the
// app (fatal in app/run_report.h).
#pragma once

#include <string>

namespace tw::platform {

void reportFatal(const std::string& message);

}  // namespace tw::platform
