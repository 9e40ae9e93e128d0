#include "build_config.h"
#include "update/updater.h"

namespace tw {

// The launcher step of a check. Replacing the own executable with the build that the manifest
// publishes for build::platformKey comes with the self-replacement; until then a manifest's
// launcher section changes nothing, with or without a build for this platform.
Result<void> updater::applyLauncher(const CancelSignal& ctx, const std::string& base, const Manifest& m) {
  (void)ctx;
  (void)base;
  (void)m;
  return {};
}

}  // namespace tw
