// The Linux platform's pure pieces, apart from the environment they read.
#pragma once

#include <string>
#include <vector>

namespace tw::platform::linux_pieces {

// $XDG_DATA_HOME/TamblewickVerdane when that is absolute, else
// $HOME/.local/share/TamblewickVerdane, else the relative .local/share/TamblewickVerdane.
std::string dataDirFor(const std::string& xdgDataHome, const std::string& home);

// TAMBLE_BROWSER's value first when not empty, then the fixed system paths.
std::vector<std::string> browsersFor(const std::string& tambleBrowser);

// The dialog commands tried in order: zenity, kdialog, xmessage.
std::vector<std::vector<std::string>> dialogCommands(const std::string& title, const std::string& message);

}  // namespace tw::platform::linux_pieces
