// Asking a program for its version: `PROGRAM -version`, as the launcher answers it (one
// decimal number and a line feed on standard output, exit status 0). Used on a launcher build
// before it takes the program's place, and by the publisher's tool before it signs one.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tw {

// Runs `path -version` with standard input and error on the null device and the caller's
// environment, and waits at most `limit`; a program still running then is killed (SIGKILL)
// and waited for. Gives the number printed. Error texts: "exec: reason", "exit status N",
// "ended by signal N", "no answer within N ms", "printed no version". Blocks the calling
// thread; any thread.
Result<int64_t> programVersion(const std::string& path, std::chrono::milliseconds limit);

}  // namespace tw
