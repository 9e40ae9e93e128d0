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

}  // namespace tw::build
