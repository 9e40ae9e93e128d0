// An update base as players' launchers see it, fetched over HTTP(S) from its URL: the manifest
// pair, every game file below play/ and every launcher build, each checked against the signed
// manifest by size and SHA-256. What a publisher runs after uploading, to find what a player
// would otherwise find first: a file missing on the server, a file changed after signing, a
// manifest uploaded before its files. One thread; loopback addresses never go through a proxy.
#pragma once

#include <string>

#include "base/error.h"

namespace tw {

struct SiteReport {
  std::string summary;  // "version 2\nname ...\nfiles 3\nlauncher 2 linux-amd64\n"
  std::string problems;  // one line per missing or mismatched file, naming its URL; empty when none
};

// The body of `url` when the server answers 200 with at most `limit` bytes. Error: "URL: reason"
// ("URL: the server answers 404", ...).
Result<std::string> fetchLive(const std::string& url, size_t limit);

// Whether an error of fetchLive is the server's 404.
bool isNotFound(const Error& e);

// `base` without a trailing slash; `pub` the public key text the launchers hold. Error: the
// manifest pair cannot be fetched, or fails the launcher's own checks (then nothing else is
// fetched).
Result<SiteReport> checkLiveSite(const std::string& base, const std::string& pub);

}  // namespace tw
