// Child processes without a shell: a program path and an argument vector, the launcher's
// environment and working folder, standard input, output and error on the null device unless
// the caller gives a descriptor for standard error or reads standard output (outputOf).
// Error texts: `exec: "NAME": executable file not found in $PATH`, "fork/exec PATH: reason",
// "exit status N", "signal: NAME".
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tw::platform {

// The value of the environment variable `name`, empty when it is not set.
std::string environmentValue(const char* name);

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

// Runs `args` (args[0] a path, used as it is) with standard output read into memory: the first
// `keep` bytes are kept, later ones read and dropped. Waits at most `limit`; a program still
// running then is killed (SIGKILL) with everything it started, and the error is "no answer
// within N ms" (or "N s"). Otherwise the output, or startProcess's or waitProcess's error.
// Blocks the calling thread; any thread.
Result<std::string> outputOf(const std::vector<std::string>& args, std::chrono::milliseconds limit, size_t keep);

// Asks a program for its version as the launcher answers it: `path -version` prints one
// decimal number and a line feed and ends with status 0. Used on a launcher build before it
// takes the program's place, and by the publisher's tool before it signs one. Gives the
// number, outputOf's error, or "printed no version".
Result<int64_t> programVersion(const std::string& path, std::chrono::milliseconds limit);

}  // namespace tw::platform
