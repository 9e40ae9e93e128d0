// What an update base already publishes, and the releases over it that would strand its
// players. A launcher trusts one key, takes only a higher version, never fetches a version it
// already has again, and, on a Mac, keeps what the system granted a program only while its
// signer stays the same; a release that breaks one of these is refused before anything is
// signed or written, with the reason and what to do instead.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"
#include "tools/publish/manifest_builder.h"

namespace tw {

struct PublishedBase {
  std::string where;     // how messages name the published manifest
  std::string manifest;  // its bytes
  std::string sig;       // its signature file's text
  // The bytes of a launcher build published at `url` ("downloads/...") below the base.
  std::function<Result<std::string>(const std::string& url)> readBuild;
};

// The manifest pair in OUT_DIR/updates; none when OUT_DIR publishes no manifest yet.
Result<std::optional<PublishedBase>> readPublishedTree(const std::string& outDir);

// The manifest pair of the live update base `base` (no trailing slash), fetched as a launcher
// fetches it; none when the server answers 404 for the manifest.
Result<std::optional<PublishedBase>> readPublishedSite(const std::string& base);

// Refuses `next` over `live`, each reason on one line: `pub` (the signing key's public key
// text) does not verify the live manifest; the live version is higher; the same version names
// other files; the live launcher version is higher, or the same with another build for a key;
// a darwin build changes its signer, unless `newSigner` allows it.
Result<void> checkOverPublished(const PublishedBase& live, const BuiltManifest& next, const std::string& pub,
                                bool newSigner);

}  // namespace tw
