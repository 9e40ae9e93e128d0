// Where the baseline game installed with the program lies: a folder holding baseline.json and
// game/index.html, searched in <program folder>/../Resources (the app bundle), then in the
// program folder, then in <program folder>/../share/<id> (an install into a prefix:
// PREFIX/bin/<id> beside PREFIX/share/<id>, the build's id of build_info.h; "tamblewick" for the
// demo), or only in the game-root folder when one is given.
#pragma once

#include <string>
#include <vector>

#include "base/dir_view.h"
#include "base/error.h"
#include "platform/platform.h"

namespace tw::platform {

// The one text reported when no candidate folder holds a baseline, whatever the causes.
inline constexpr char baselineMissing[] =
    "Les fichiers du jeu sont introuvables \xC3\xA0 c\xC3\xB4t\xC3\xA9 du programme "
    "(dossier \xC2\xAB game \xC2\xBB et baseline.json).";

// The folder of an install into a prefix, relative to the program's folder: ../share/<id>.
std::string installedShareFolder();

struct Baseline {
  DirView game;          // read-only view rooted at <folder>/game
  std::string manifest;  // the bytes of <folder>/baseline.json, not parsed here
};

// The folders searched, in order: the game-root folder alone when one is given, else the two
// beside the program (none when the own path's resolution failed).
std::vector<std::string> baselineCandidates(const std::string& gameRoot, const OwnPath& own);

// What the player is told when no folder holds a baseline. Without a game-root folder: that the
// game is incomplete and must be reinstalled, the text above, the folder where this platform's
// install puts the game, and, for developers, where else it may lie. With one (a developer's
// start): the text above, that folder (a relative one shown from the working folder) and what
// it must hold.
std::string baselineMissingMessage(const std::string& gameRoot, const OwnPath& own);

// `gameRoot` empty: the two folders beside ownPath() (none when its resolution failed).
Result<Baseline> baselineSource(const std::string& gameRoot);

// The same with the own path given (for tests and for callers that resolved it already).
Result<Baseline> baselineSourceFor(const std::string& gameRoot, const OwnPath& own);

}  // namespace tw::platform
