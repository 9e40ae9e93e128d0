// What the player is told when the launcher cannot replace itself because of where the program
// lies: a text in French that says what to do, in place of the file system's bare words (which
// follow it, for whoever helps the player).
#pragma once

#include <string>

#include "base/error.h"

namespace tw {

// Whether the program runs from the read-only copy that macOS makes of an app started where it
// was downloaded (App Translocation): its path holds a folder named "AppTranslocation".
bool runsTranslocated(const std::string& exe);

// "launcher: " and the hint for a program that runs translocated, or whose folder `dir` the
// user cannot write, then the cause between parentheses.
Error translocatedError(const Error& cause);
Error unwritableFolderError(const Error& cause);

}  // namespace tw
