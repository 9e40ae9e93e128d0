// The update base as plain files, ready for any static web server, CDN or object store:
//   updates/manifest.json, updates/manifest.json.sig, play/<path> for every game file, each
//   launcher build at its "downloads/..." URL, and updates/chunks/<hash> for the chunk index of
//   each large game file.
// Files that already hold the right bytes are left untouched (same bytes, same times), so that
// caches keyed on modification times stay valid and a second run changes nothing. Changed
// files are written under a hidden temporary name and renamed into place; game files and
// builds go first, then the chunk indexes, then the manifest, then its signature, so that a manifest never names a
// file that is not there yet.
#pragma once

#include <string>

#include "base/error.h"
#include "tools/publish/manifest_builder.h"

namespace tw {

struct ReleaseOptions {
  int jobs = 1;
  bool prune = false;     // remove files below play/ and downloads/ that the manifest does not name
  bool progress = false;  // draw a progress line on standard error
};

// `sigText` is the signature file's content. Errors name the file.
Result<void> writeReleaseTree(const std::string& outDir, const BuiltManifest& built, const std::string& sigText,
                        const ReleaseOptions& o);

}  // namespace tw
