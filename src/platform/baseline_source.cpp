/*
 * Builds an ordered list of folders, then returns the manifest bytes and a game view from the
 * first one that passes both file checks. A failed lookup carries only the short error text;
 * baselineMissingMessage builds the longer one from the same two arguments. Nothing is kept
 * between calls, so each lookup reads the disk again.
 */
#include "platform/baseline_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/build_info.h"
#include "base/file_util.h"

namespace tw::platform {

std::string installedShareFolder() { return std::string("../share/") + build::appId; }

namespace {

// One byte over the manifest's 4 MiB, so that validation refuses a longer file as too long.
constexpr size_t baselineReadLimit = 4194304 + 1;

}  // namespace

std::vector<std::string> baselineCandidates(const std::string& gameRoot, const OwnPath& own) {
  std::vector<std::string> candidates;
  if (!gameRoot.empty()) {
    candidates.push_back(gameRoot);
  } else if (own.ok) {
    // Order is priority: /opt/tw/bin/tamblewick gives /opt/tw/Resources, /opt/tw/bin, then
    // /opt/tw/share/tamblewick when the build's id is tamblewick.
    const std::string dir = folderOf(own.path);
    candidates.push_back(cleanPath(dir + "/../Resources"));
    candidates.push_back(dir);
    candidates.push_back(cleanPath(dir + "/" + installedShareFolder()));
  }
  return candidates;
}

namespace {

// A relative folder as the absolute one it stands for.
std::string fromWorkingFolder(const std::string& folder) {
  char cwd[4096];
  // If getcwd fails, for instance because the path exceeds the buffer, the message shows the
  // folder as given.
  if (folder.empty() || folder.front() == '/' || ::getcwd(cwd, sizeof cwd) == nullptr) return folder;
  return joinPath(cwd, folder);
}

}  // namespace

std::string baselineMissingMessage(const std::string& gameRoot, const OwnPath& own) {
  if (!gameRoot.empty()) {
    return std::string(baselineMissing) + "\nDossier examin\xC3\xA9 :\n  " + fromWorkingFolder(gameRoot) +
           "\nLe dossier donn\xC3\xA9 par l'option -game-root doit contenir le dossier \xC2\xAB game \xC2\xBB et "
           "baseline.json.";
  }
  std::string text = "Le jeu est incomplet : r\xC3\xA9installez-le.\n";
  text += baselineMissing;
  text += own.ok ? "\nEmplacement attendu :\n  " + cleanPath(folderOf(own.path) + "/" + installedBaselineFolder())
                 : std::string("\nLe dossier du programme est inconnu.");
  text += "\nPour les d\xC3\xA9veloppeurs : ces fichiers peuvent aussi se trouver dans le dossier du programme, "
          "ou dans un dossier donn\xC3\xA9 par l'option -game-root.";
  return text;
}

Result<Baseline> baselineSourceFor(const std::string& gameRoot, const OwnPath& own) {
  const std::vector<std::string> candidates = baselineCandidates(gameRoot, own);
  for (const auto& folder : candidates) {
    auto manifest = readFilePrefix(folder + "/baseline.json", baselineReadLimit);
    // The cause of a failed read is dropped and the next candidate gets its turn.
    if (!manifest) continue;
    struct stat st {};
    // stat follows links, so a linked index.html counts, while a dangling link or a folder of that
    // name rejects the candidate.
    if (::stat((folder + "/game/index.html").c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    return Baseline{DirView(folder + "/game"), std::move(*manifest)};
  }
  return Error{baselineMissing};
}

// ownPath() is called even with a game root, but its result then has no effect on the candidates.
Result<Baseline> baselineSource(const std::string& gameRoot) { return baselineSourceFor(gameRoot, ownPath()); }

}  // namespace tw::platform
