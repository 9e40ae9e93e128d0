// The Linux platform's pure pieces, apart from the environment they read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::platform::linux_pieces {

// $XDG_DATA_HOME/<data folder> when that is absolute, else $HOME/.local/share/<data folder>,
// else the relative .local/share/<data folder> (the build's data folder, build_info.h:
// TamblewickVerdane for the demo).
std::string dataDirFor(const std::string& xdgDataHome, const std::string& home);

// TAMBLE_BROWSER's value first when not empty, then the fixed system paths.
std::vector<std::string> browsersFor(const std::string& tambleBrowser);

// The text in Latin-1, as xmessage can show it: a typographic character that Latin-1 lacks
// becomes its plain look-alike (curly quotes straight ones, the oe ligature "oe", dashes "-",
// the ellipsis "...", narrow and thin spaces a space); any other character past U+00FF, and
// each byte that does not begin well-formed UTF-8, becomes "?".
std::string latin1(std::string_view utf8Text);

// The text with each line longer than `width` bytes broken at its last space within the
// width (or, for a longer word, at the width).
std::string wrapLines(std::string_view text, size_t width);

// The longest line that xmessage shows whole on a small screen (its font is 6 pixels wide).
inline constexpr size_t xmessageColumns = 64;

// The dialog commands tried in order: zenity, kdialog, then xmessage with the title and the
// message in Latin-1 (it cannot show other characters).
std::vector<std::vector<std::string>> dialogCommands(const std::string& title, const std::string& message);

}  // namespace tw::platform::linux_pieces
