// The build settings of the running program (CMake cache variables, checked at configure time).
// Each program links one generated build_info.cpp that defines them, so the libraries are built
// once and a test program gets other settings by linking another build_info.cpp.
#pragma once

namespace tw::build {

// The launcher's own version number.
extern const long long selfVersion;
// Ed25519 public key text that signs manifests; empty switches updating off.
extern const char pubKey[];
// Compiled-in update bases, comma-separated.
extern const char defaultBases[];
// Identity text answered at /__tamblewick and compared by the probe: 18 bytes and the
// terminating zero (a definition of another length does not compile).
extern const char identity[19];
// Platform key under which a manifest publishes launcher builds for this build.
extern const char platformKey[];
// The game's short id: the program's file name and the name of its folder in an install's
// share/ ("tamblewick" for the demo).
extern const char appId[];
// The name of the player's data folder ("TamblewickVerdane" for the demo).
extern const char dataFolder[];
// Title of the fatal-error dialog and of the error lines on standard error.
extern const char dialogTitle[];
// The port the launcher tries first when none is given.
extern const int defaultPort;

}  // namespace tw::build
