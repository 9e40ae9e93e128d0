// From a game folder and the publisher's options to the bytes of a manifest that the
// launcher's own check accepts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "manifest/manifest.h"
#include "tools/publish/chunk_indexes.h"
#include "tools/publish/game_scan.h"

namespace tw {

struct LauncherBuild {
  std::string key;   // platform key, e.g. "darwin-amd64"
  std::string file;  // the build on the publisher's disk
  std::string url;   // "downloads/..." below the update base
  std::string hash;  // filled in by buildManifest
  int64_t size = 0;  // filled in by buildManifest
};

struct ManifestOptions {
  int64_t version = 0;
  std::string name;
  std::string date;
  std::vector<std::string> notes;
  std::optional<int64_t> launcherVersion;
  std::vector<LauncherBuild> builds;  // in the order given; keys are unique
  int jobs = 1;
  bool progress = false;  // draw a progress line on standard error
  bool chunkIndexes = false;  // index the large files and refer to the indexes (release)
};

// The URL a build gets when the publisher names none.
std::string defaultBuildUrl(int64_t launcherVersion, const std::string& key);

// Checks the options on their own (texts, numbers, keys, URLs); the text names the option.
Result<void> checkManifestOptions(const ManifestOptions& o);

struct BuiltManifest {
  std::string bytes;                        // the manifest file
  std::shared_ptr<const Manifest> parsed;   // what the launcher reads from those bytes
  std::vector<GameFile> files;              // in manifest order, with their hashes
  std::vector<LauncherBuild> builds;        // with their hashes and sizes
  std::vector<PublishedIndex> indexes;      // with chunkIndexes: to publish beside the manifest
};

// Walks and hashes the folder and the launcher builds, writes the manifest and runs the
// launcher's manifest check over the bytes. Expects options that passed the check above.
Result<BuiltManifest> buildManifest(const std::string& gameDir, const ManifestOptions& o);

}  // namespace tw
