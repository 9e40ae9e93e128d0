// What the publisher's tool checks of a launcher build before it signs a release that names
// it, and reports again for a published tree: a build that passes can take a player's
// launcher's place and go on taking updates.
//
//   - it is a program of its platform key's system and processor (ELF for Linux, Mach-O thin
//     or universal for macOS);
//   - it holds the public key text of the key that signs the release (the launcher's
//     TAMBLE_PUBKEY), so that it accepts the manifests signed after it;
//   - it is stripped and holds no path of the machine that built it (refused, never stripped
//     here: what is published is what the publisher built);
//   - where this computer can run it, `BUILD -version` prints the launcher version published,
//     so that a player's launcher does not fetch it again at every start.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace tw {

struct BuildCheck {
  std::string key;          // its platform key; one of launcherPlatformKeys
  std::string file;         // the build on this disk
  int64_t version = 0;      // the launcher version it is published as
  std::string versionName;  // how messages name that version: "--launcher-version", ...
  std::string pub;          // the signing key's public key text; empty: not checked
  std::chrono::milliseconds startLimit = std::chrono::seconds(15);
};

struct BuildFacts {
  std::string description;             // "an ELF executable for x86-64", ...
  std::optional<int64_t> printed;      // what -version printed; none when it cannot run here
};

// The facts of a good build. Error: the first reason it cannot work, a text that names
// neither the build nor its key (the caller puts them in front), e.g. "an HTML page, not a
// program for linux-amd64".
Result<BuildFacts> checkBuild(const BuildCheck& c);

// The facts as one line for `verify`: "an ELF executable for x86-64, trusts the key, -version
// prints 2" (or ", not run on this computer").
std::string describeFacts(const BuildFacts& f);

}  // namespace tw
