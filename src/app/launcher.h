// The launcher's start-up sequence, from the command line to the end of the process.
#pragma once

namespace tw {

// Runs the launcher with the process's arguments and ends the process: status 0 after a
// normal end, `version` or a usage request; 1 through the fatal-error dialog; 2 after a
// command-line error. Never returns.
[[noreturn]] void runLauncher(int argc, char** argv);

}  // namespace tw
