// Whether the system's package manager installed this launcher (and so replaces it): the Debian
// package puts a marker file into the installed share folder, beside the game; an install into a
// prefix by other means (the per-user archive, `cmake --install`) carries no marker.
//
// A package-managed launcher updates the game into the player's data folder as any other, but
// never downloads or swaps a launcher build of its own.
#pragma once

#include "platform/platform.h"

namespace tw::platform {

// The marker's name inside <program folder>/../share/<id>.
inline constexpr char packageMarker[] = "package-managed";

// True when <program folder of own>/../share/<id>/package-managed exists (links followed)
// and is not a folder. False when the own path was not resolved.
bool packageManaged(const OwnPath& own);

}  // namespace tw::platform
