// The macOS platform's pure pieces, apart from the environment they read. platform_mac.cpp
// also compiles on Linux, so that the Linux test run covers them too.
#pragma once

#include <string>
#include <vector>

namespace tw::platform::mac_pieces {

// Escapes text for a double-quoted script string in one left-to-right pass: a backslash
// becomes two, a double quote becomes backslash and double quote; nothing else changes.
std::string escapeScriptString(const std::string& text);

// The `osascript -e` script that shows the fatal-error dialog with the message.
std::string dialogScript(const std::string& message);

// What osascript gets in its environment: an app started from Finder has no locale of its own,
// and without a UTF-8 one the accents of the message may be mangled on their way to the
// dialog.
inline constexpr char dialogLocale[] = "LC_ALL=en_US.UTF-8";

// HOME/Library/Application Support/<data folder> (the build's, build_info.h; relative when home
// is empty).
std::string dataDirFor(const std::string& home);

// TAMBLE_BROWSER's value first when not empty, then the four browsers in /Applications,
// then the same four in HOME/Applications.
std::vector<std::string> browsersFor(const std::string& home, const std::string& tambleBrowser);

}  // namespace tw::platform::mac_pieces
