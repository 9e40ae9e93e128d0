#include "platform/baseline_source.h"

#include <sys/stat.h>

#include <vector>

#include "base/file_util.h"

namespace tw::platform {

namespace {

// One byte over the manifest's 4 MiB, so that validation refuses a longer file as too long.
constexpr size_t baselineReadLimit = 4194304 + 1;

}  // namespace

std::string programFolder(const std::string& ownPath) {
  size_t slash = ownPath.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : ownPath.substr(0, slash);
}

Result<Baseline> baselineSourceFor(const std::string& gameRoot, const OwnPath& own) {
  std::vector<std::string> candidates;
  if (!gameRoot.empty()) {
    candidates.push_back(gameRoot);
  } else if (own.ok) {
    const std::string dir = programFolder(own.path);
    candidates.push_back(cleanPath(dir + "/../Resources"));
    candidates.push_back(dir);
    candidates.push_back(cleanPath(dir + "/" + installedShareFolder));
  }
  for (const auto& folder : candidates) {
    auto manifest = readFilePrefix(folder + "/baseline.json", baselineReadLimit);
    if (!manifest) continue;
    struct stat st {};
    if (::stat((folder + "/game/index.html").c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    return Baseline{DirView(folder + "/game"), std::move(*manifest)};
  }
  return Error{baselineMissing};
}

Result<Baseline> baselineSource(const std::string& gameRoot) { return baselineSourceFor(gameRoot, ownPath()); }

}  // namespace tw::platform
