#include "platform/baseline_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/file_util.h"

namespace tw::platform {

namespace {

// One byte over the manifest's 4 MiB, so that validation refuses a longer file as too long.
constexpr size_t baselineReadLimit = 4194304 + 1;

}  // namespace

std::vector<std::string> baselineCandidates(const std::string& gameRoot, const OwnPath& own) {
  std::vector<std::string> candidates;
  if (!gameRoot.empty()) {
    candidates.push_back(gameRoot);
  } else if (own.ok) {
    const std::string dir = folderOf(own.path);
    candidates.push_back(cleanPath(dir + "/../Resources"));
    candidates.push_back(dir);
    candidates.push_back(cleanPath(dir + "/" + installedShareFolder));
  }
  return candidates;
}

std::string baselineMissingMessage(const std::string& gameRoot, const std::vector<std::string>& searched) {
  std::string text = baselineMissing;
  if (searched.empty()) {
    text += "\nAucun dossier examin\xC3\xA9 : le chemin du programme est inconnu.";
  } else {
    text += searched.size() == 1 ? "\nDossier examin\xC3\xA9 :" : "\nDossiers examin\xC3\xA9s :";
    char cwd[4096];
    for (const auto& folder : searched) {
      // A relative folder is shown as the absolute one it stood for.
      std::string shown = folder;
      if (!shown.empty() && shown.front() != '/' && ::getcwd(cwd, sizeof cwd) != nullptr) shown = joinPath(cwd, shown);
      text += "\n  " + shown;
    }
  }
  text += gameRoot.empty()
              ? "\nUn autre dossier qui les contient peut \xC3\xAAtre indiqu\xC3\xA9 avec l'option -game-root."
              : "\nLe dossier donn\xC3\xA9 par l'option -game-root doit contenir le dossier \xC2\xAB game \xC2\xBB et "
                "baseline.json.";
  return text;
}

Result<Baseline> baselineSourceFor(const std::string& gameRoot, const OwnPath& own) {
  const std::vector<std::string> candidates = baselineCandidates(gameRoot, own);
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
