// What kind of program a file holds, read from its headers alone: an ELF executable (Linux)
// or a Mach-O executable, thin or universal (macOS), and the processors it carries code for,
// named by the platform keys of a manifest's launcher section. Shared by the launcher, which
// checks a published build before it takes the program's place, and the publisher's tool,
// which checks a build before it signs a release. Pure reads; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw {

// The platform keys a launcher can have.
inline constexpr std::string_view launcherPlatformKeys[] = {"darwin-amd64", "darwin-arm64", "linux-amd64",
                                                            "linux-arm64"};
bool knownPlatformKey(std::string_view key);

// The platform key of the running program: its system and the processor its code was built
// for (a universal program started on a Mac runs one of its slices; this is that slice's).
std::string_view hostPlatformKey();

struct ExecutableKind {
  // The platform keys the file can run as: none for anything but an executable program, two
  // for a universal Mach-O with both processors.
  std::vector<std::string> keys;
  // What the file is, for a message: "an ELF executable for x86-64", "a universal Mach-O
  // executable for x86-64 and arm64", "a text file", "an ELF shared library", ...
  std::string description;

  bool runsAs(std::string_view key) const;
};

// Reads the headers of the file at `path` (links followed). Error: "PATH: reason" when it
// cannot be read.
Result<ExecutableKind> executableKind(const std::string& path);

}  // namespace tw
