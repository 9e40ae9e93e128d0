/*
 * Checks the publisher's options and builds the manifest from a game folder and optional launcher
 * builds. checkManifestOptions looks at the option values alone, without touching the disk;
 * buildManifest does not repeat those checks, so it expects options that have passed them. It
 * scans the folder, hashes game files and builds, fills in a Manifest, writes it to bytes and
 * parses those bytes again. An error at one step ends the work there, and nothing is returned but
 * that error.
 */
#include "tools/publish/manifest_builder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/executable_format.h"
#include "base/utf8.h"
#include "tools/publish/file_hasher.h"
#include "tools/publish/manifest_writer.h"
#include "tools/publish/progress_bar.h"

namespace tw {

namespace {

// The limit is in code points, not bytes, so an accented letter stored in two bytes counts once.
// Validity comes first because the count has a meaning only for valid text.
Result<void> checkText(const char* option, const std::string& text, size_t limit) {
  if (!utf8::valid(text)) return Error{std::string(option) + ": not valid UTF-8"};
  size_t n = utf8::codePoints(text);
  if (n > limit) {
    return Error{std::string(option) + ": " + std::to_string(n) + " characters; the launcher shows at most " +
                 std::to_string(limit)};
  }
  return {};
}

}  // namespace

// The version and key are both in the name, so builds of different releases or platforms get
// different URLs: version 3 for linux-amd64 ends in "-3-linux-amd64". The "downloads/" prefix is
// the one checkManifestOptions demands.
std::string defaultBuildUrl(int64_t launcherVersion, const std::string& key) {
  return "downloads/tamblewick-" + std::to_string(launcherVersion) + "-" + key;
}

Result<void> checkManifestOptions(const ManifestOptions& o) {
  if (o.version <= 0) return Error{"--version: give the content version, a whole number above 0"};
  if (auto r = checkText("--name", o.name, maxNameChars); !r) return r;
  if (auto r = checkText("--date", o.date, maxDateChars); !r) return r;
  if (o.notes.size() > maxNotes) {
    return Error{"--note: " + std::to_string(o.notes.size()) + " notes; the launcher shows at most " +
                 std::to_string(maxNotes)};
  }
  for (const auto& n : o.notes) {
    if (auto r = checkText("--note", n, maxNoteChars); !r) return r;
  }
  if (o.launcherVersion && *o.launcherVersion <= 0) {
    return Error{"--launcher-version: give a whole number above 0"};
  }
  // The launcher version and its builds must come together; this test and the next refuse either
  // one without the other.
  if (o.launcherVersion && o.builds.empty()) {
    return Error{"--launcher-version: name at least one build with --launcher-build KEY=FILE"};
  }
  if (!o.launcherVersion && !o.builds.empty()) {
    return Error{"--launcher-build: give the builds' version with --launcher-version N"};
  }
  std::set<std::string> keys;
  for (const auto& b : o.builds) {
    if (!validPlatformKey(b.key)) {
      return Error{"--launcher-build: bad platform key \"" + b.key +
                   "\" (letters a-z and digits, one hyphen, as in darwin-amd64)"};
    }
    // The test before this one concerns the key's form; this one refuses a well-formed key that no
    // launcher would look up.
    if (!knownPlatformKey(b.key)) {
      return Error{"--launcher-build: \"" + b.key +
                   "\" is not a platform key a launcher can have (darwin-amd64, darwin-arm64, linux-amd64 or "
                   "linux-arm64)"};
    }
    // The manifest holds builds in a map by key, so a second build for a platform would replace
    // the first.
    if (!keys.insert(b.key).second) return Error{"--launcher-build: platform " + b.key + " named twice"};
    if (b.file.empty()) return Error{"--launcher-build: no file given for " + b.key};
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    if (b.url.rfind("downloads/", 0) != 0 || !validPath(b.url)) {
      return Error{"--launcher-url: " + b.key + ": \"" + b.url +
                   "\" must be a path below downloads/ (no backslash, colon, hidden or empty segment)"};
    }
    if (!utf8::valid(b.url)) return Error{"--launcher-url: " + b.key + ": not valid UTF-8"};
  }
  for (size_t i = 0; i < o.builds.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      // Two platforms may share a URL if they name the same file; with different files, one URL
      // would need two contents. File names are compared as written, so "a" and "./a" count as
      // different.
      if (o.builds[i].url == o.builds[j].url && o.builds[i].file != o.builds[j].file) {
        return Error{"--launcher-url: " + o.builds[j].key + " and " + o.builds[i].key +
                     " name different files for the same URL " + o.builds[i].url};
      }
    }
  }
  return {};
}

Result<BuiltManifest> buildManifest(const std::string& gameDir, const ManifestOptions& o) {
  BuiltManifest out;
  auto scanned = scanGame(gameDir);
  if (!scanned) return scanned.error();
  out.files = std::move(*scanned);

  out.builds = o.builds;
  // Runs parallel to out.builds: entry i here describes build i, and the loop that fills in the
  // launcher entries relies on that. The platform key stands in for the path, so that
  // hashGameFiles can serve builds too.
  std::vector<GameFile> buildFiles;
  for (const auto& b : out.builds) {
    struct stat st {};
    if (::stat(b.file.c_str(), &st) != 0) return Error{shownPath(b.file) + ": " + std::strerror(errno)};
    if (!S_ISREG(st.st_mode)) return Error{shownPath(b.file) + ": not a regular file"};
    if (st.st_size < 1 || st.st_size > maxFileSize) {
      return Error{shownPath(b.file) + ": " + std::to_string(st.st_size) +
                   " bytes; a launcher build must have 1 to " + std::to_string(maxFileSize)};
    }
    buildFiles.push_back(GameFile{b.key, b.file, static_cast<int64_t>(st.st_size), {}});
  }

  // The sizes seen before hashing set the bar's total; hashGameFiles later refuses a file whose
  // size no longer matches.
  int64_t totalBytes = 0;
  for (const auto& f : out.files) totalBytes += f.size;
  for (const auto& f : buildFiles) totalBytes += f.size;
  {
    // One bar spans both hashing calls, and the block ends its life before the manifest is put
    // together. Builds are hashed only if all the game files succeeded.
    ProgressBar bar("hashing", static_cast<int64_t>(out.files.size() + buildFiles.size()), totalBytes, o.progress);
    if (auto r = hashGameFiles(out.files, o.jobs, &bar); !r) return r.error();
    if (auto r = hashGameFiles(buildFiles, o.jobs, &bar); !r) return r.error();
  }

  Manifest m;
  m.Schema = 1;
  m.Version = o.version;
  m.Name = o.name;
  m.Date = o.date;
  m.Notes = o.notes;
  m.Files.reserve(out.files.size());
  for (const auto& f : out.files) m.Files.push_back(FileEntry{f.path, f.hash, f.size});
  if (o.chunkIndexes) {
    auto indexes = makeChunkIndexes(out.files, o.jobs);
    if (!indexes) return indexes.error();
    out.indexes = std::move(*indexes);
    // Changes the entries in m.Files, so it must come after they are filled in and before
    // writeManifest.
    referChunkIndexes(m.Files, out.indexes);
  }
  if (o.launcherVersion) {
    LauncherInfo li;
    li.Version = *o.launcherVersion;
    for (size_t i = 0; i < out.builds.size(); ++i) {
      // Hash and size go both to out.builds, for the caller, and to the manifest, so the two
      // agree.
      out.builds[i].hash = buildFiles[i].hash;
      out.builds[i].size = buildFiles[i].size;
      li.Files[out.builds[i].key] = BinEntry{out.builds[i].url, buildFiles[i].hash, buildFiles[i].size};
    }
    m.Launcher = std::move(li);
  }

  out.bytes = writeManifest(m);
  if (out.bytes.size() > maxManifestBytes) {
    return Error{shownPath(gameDir) + ": the manifest would be " + std::to_string(out.bytes.size()) +
                 " bytes, over the launcher's limit of " + std::to_string(maxManifestBytes) +
                 " (use fewer files or shorter paths)"};
  }
  // Reading back the finished bytes applies the parser's own rules before anything is published,
  // and makes out.parsed reflect exactly what out.bytes says.
  auto parsed = parseManifest(out.bytes);
  if (!parsed) return Error{"the launcher would refuse the manifest written: " + parsed.error().text};
  out.parsed = std::move(*parsed);
  return out;
}

}  // namespace tw
