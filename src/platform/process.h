// Child processes without a shell: a program path and an argument vector, the launcher's
// environment and working folder, standard input, output and error on the null device unless
// the caller gives a descriptor for standard error.
// Error texts: `exec: "NAME": executable file not found in $PATH`, "fork/exec PATH: reason",
// "exit status N", "signal: NAME".
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tw::platform {

// Finds a program like a shell does: a name with a slash is used as it is; otherwise the
// folders of PATH are searched in order (an empty element is the working folder) for a
// file that is not a folder and may be executed. A name found only through a relative
// PATH element is refused, so that no program is picked up from the working folder by
// accident.
Result<std::string> lookPath(const std::string& name);

// The launcher's environment with each "NAME=VALUE" of `set` in place of NAME's entries, or
// added where NAME had none; the other entries stay in their order.
std::vector<std::string> environmentWith(const std::vector<std::string>& set);

// Starts the program at `path` with `args` (args[0] is the name it sees as its own).
// Signals the launcher ignores or blocks are back to their defaults in the child. With
// `stderrFd` (not -1), the child's standard error is a copy of that descriptor. The child's
// environment is the launcher's, changed by `setEnv` as environmentWith says.
Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& args, int stderrFd = -1,
                           const std::vector<std::string>& setEnv = {});

// Waits for the child to end: no error for exit status 0, else "exit status N" or
// "signal: NAME".
Result<void> waitProcess(pid_t pid);

// lookPath(args[0]), startProcess, waitProcess.
Result<void> runProcess(const std::vector<std::string>& args, int stderrFd = -1,
                        const std::vector<std::string>& setEnv = {});

}  // namespace tw::platform
