// The resolution rules for the program's own path, apart from where the raw path comes from.
#pragma once

#include <optional>
#include <string>

#include "platform/platform.h"

namespace tw::platform {

// Resolves `exe` (the program's path as the system gave it; empty: none) against `startDir`
// (the working folder at process start; nullopt: not determined):
//  1. no path: not ok, empty;
//  2. a relative path is taken from the start folder, a leading "./" dropped when the path is
//     longer than two bytes; without a start folder: not ok, the path kept as it is;
//  3. every symbolic link is resolved and the result cleaned lexically; when that fails
//     (missing component, loop) the path of step 2 stays.
OwnPath resolveOwnPath(const std::string& exe, const std::optional<std::string>& startDir);

// The working folder at process start, captured before main() runs; nullopt when the
// system could not give it.
const std::optional<std::string>& startDir();

}  // namespace tw::platform
