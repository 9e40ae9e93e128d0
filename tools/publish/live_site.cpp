/*
 * Downloads a published site over HTTP and compares it with its signed manifest. Fetcher.get
 * streams a response through onData into a Body, which hashes and counts the bytes and keeps them
 * when asked to. checkLiveSite fetches the manifest and its signature, verifies and parses them,
 * and only then uses the manifest's paths, sizes and hashes to check the other files. A failure of
 * the manifest pair ends the run, while a bad file becomes a line in the report.
 */
#include "tools/publish/live_site.h"

#include <curl/curl.h>

#include <cstdint>
#include <memory>
#include <utility>

#include "base/hex.h"
#include "base/sha256.h"
#include "manifest/manifest.h"

namespace tw {

namespace {

constexpr size_t kMaxSignatureBytes = 1024;

// Collects one response. Hash and size accumulate, so each request needs a fresh Body. With keep
// at 0 the bytes are hashed and counted but not stored, which spares memory on large game files.
struct Body {
  Sha256 hash;
  int64_t size = 0;
  std::string kept;  // the bytes, up to `keep`
  size_t keep = 0;
  bool tooLong = false;
};

size_t onData(char* data, size_t one, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  const size_t len = one * n;
  b->hash.update(data, len);
  b->size += static_cast<int64_t>(len);
  if (b->keep > 0) {
    if (b->kept.size() + len > b->keep) {
      b->tooLong = true;
      // Returning fewer bytes than were delivered makes libcurl abort the transfer; tooLong tells
      // get() the reason.
      return 0;
    }
    b->kept.append(data, len);
  }
  return len;
}

// One connection reused for every request to the base.
class Fetcher {
 public:
  Fetcher() : curl_(curl_easy_init(), &curl_easy_cleanup) {}

  // GETs `url` into `body`; error "URL: reason" unless the answer is 200.
  Result<void> get(const std::string& url, Body& body) {
    CURL* c = curl_.get();
    if (c == nullptr) return Error{url + ": cannot start an HTTP transfer"};
    char err[CURL_ERROR_SIZE] = "";
    // Options stay set on the reused handle, so the URL and the Body must be set again for each
    // request.
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &onData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    // A redirect is not followed; it ends as an answer other than 200 and is reported as such.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
    // There is no limit on the total time, so a large file may take long; a transfer that stays
    // below 1 byte per second for 60 seconds is given up.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    CURLcode rc = curl_easy_perform(c);
    // Tested before rc, because the abort from onData would otherwise show as a general write
    // error.
    if (body.tooLong) return Error{url + ": over " + std::to_string(body.keep - 1) + " bytes; the launcher reads no more"};
    if (rc != CURLE_OK) return Error{url + ": " + (err[0] != '\0' ? std::string(err) : curl_easy_strerror(rc))};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // isNotFound recognises this wording, so the two must change together. The Body may already
    // hold the server's error page, so it is meaningful only after success.
    if (status != 200) return Error{url + ": the server answers " + std::to_string(status)};
    return {};
  }

  // A file named by the manifest: fetched and checked by size and SHA-256.
  Result<void> check(const std::string& url, const std::string& hash, int64_t size) {
    Body b;
    if (auto r = get(url, b); !r) return r;
    if (b.size != size || b.hash.hexDigest() != hash) {
      return Error{url + ": size or sha256 does not match the signed manifest"};
    }
    return {};
  }

 private:
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl_;
};

}  // namespace

Result<std::string> fetchLive(const std::string& url, size_t limit) {
  Fetcher f;
  Body b;
  b.keep = limit + 1;
  if (auto r = f.get(url, b); !r) return r.error();
  return std::move(b.kept);
}

bool isNotFound(const Error& e) {
  const std::string_view tail = ": the server answers 404";
  return e.text.size() >= tail.size() && e.text.compare(e.text.size() - tail.size(), tail.size(), tail) == 0;
}

Result<SiteReport> checkLiveSite(const std::string& base, const std::string& pub) {
  Fetcher f;
  const std::string manifestUrl = base + "/updates/manifest.json";
  Body manifest;
  manifest.keep = maxManifestBytes + 1;
  if (auto r = f.get(manifestUrl, manifest); !r) return r.error();
  Body sig;
  sig.keep = kMaxSignatureBytes + 1;
  if (auto r = f.get(manifestUrl + ".sig", sig); !r) return r.error();
  // The launcher's own order: the signature first, then the manifest.
  if (auto r = verifyManifest(manifest.kept, sig.kept, pub); !r) return Error{base + ": " + r.error().text};
  // Parsed only after the signature has been verified, so unsigned text never decides which URLs
  // are fetched.
  auto parsed = parseManifest(manifest.kept);
  if (!parsed) return Error{manifestUrl + ": " + parsed.error().text};
  const Manifest& m = **parsed;

  SiteReport report;
  report.summary = "version " + std::to_string(m.Version) + "\nname " + m.Name + "\nfiles " +
                   std::to_string(m.Files.size()) + "\n";
  for (const auto& e : m.Files) {
    // A failure is noted and the loop goes on, so one run lists all the bad files. Game files lie
    // below play/, while launcher builds are addressed from the base itself.
    if (auto r = f.check(base + "/play/" + escapeUrlPath(e.P), e.H, e.S); !r) report.problems += r.error().text + "\n";
  }
  if (m.Launcher) {
    report.summary += "launcher " + std::to_string(m.Launcher->Version);
    for (const auto& [key, b] : m.Launcher->Files) {
      report.summary += " " + key;
      if (auto r = f.check(base + "/" + escapeUrlPath(b.URL), b.H, b.S); !r) {
        report.problems += r.error().text + " (launcher build " + key + ")\n";
      }
    }
    report.summary += "\n";
  }
  return report;
}

}  // namespace tw
