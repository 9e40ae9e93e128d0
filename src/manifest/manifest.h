// The signed manifest: one version of the game, its files with their SHA-256 and size, and
// optionally the launcher builds published with it. A parsed Manifest is never changed
// afterwards; it is shared by reference (std::shared_ptr<const Manifest>) between content
// sets, the updater and the status record. Every function here is pure and thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tw {

// A file's chunk index on the update server (delta/chunk_index.h): its SHA-256 and size.
struct ChunkIndexRef {
  std::string H;
  int64_t S = 0;
};

struct FileEntry {
  std::string P;  // path below the game's root, "/"-separated
  std::string H;  // SHA-256, 64 lowercase hexadecimal characters
  int64_t S = 0;  // size in bytes
  // The entry's extra key "d", {"h": HASH, "s": SIZE}, when the publisher made a chunk index
  // for the file. Launchers that do not know the key skip it like any unknown key; one that is
  // not of exactly that form (hash pattern, size 1 to 4 MiB) is skipped here too, never an error.
  std::optional<ChunkIndexRef> D = std::nullopt;
};

struct BinEntry {
  std::string URL;  // "downloads/..." relative to the update base
  std::string H;
  int64_t S = 0;
};

struct LauncherInfo {
  int64_t Version = 0;
  std::map<std::string, BinEntry> Files;  // platform key -> build; empty when absent
};

struct Manifest {
  int64_t Schema = 0;
  int64_t Version = 0;
  std::string Name;
  std::string Date;
  std::vector<std::string> Notes;
  std::vector<FileEntry> Files;
  std::optional<LauncherInfo> Launcher;
};

// The format's limits, used alike by the launcher (reading, fetching, storing) and the
// publisher's tool (writing).
inline constexpr size_t maxManifestBytes = 4194304;  // 4 MiB: a longer manifest is never read
inline constexpr size_t maxSignatureBytes = 1024;    // the detached signature, as file or body
inline constexpr size_t maxFiles = 20000;
inline constexpr int64_t maxFileSize = 314572800;    // 300 MiB, each game file or launcher build
inline constexpr int64_t maxTotalSize = 629145600;
// What the launcher shows of a manifest's texts, in code points: parseManifest clips longer
// ones, the publisher's tool refuses them.
inline constexpr size_t maxNameChars = 40;
inline constexpr size_t maxDateChars = 20;
inline constexpr size_t maxNotes = 12;
inline constexpr size_t maxNoteChars = 160;

// Decodes and validates a manifest. Error texts begin with "manifest: ".
Result<std::shared_ptr<const Manifest>> parseManifest(std::string_view data);

// Checks that `sig` (base64 text) is an Ed25519 signature of `data` under the key text `pub`.
Result<void> verifyManifest(std::string_view data, std::string_view sig, std::string_view pub);

// The value of a file entry's "d" key as JSON text (syntax already checked), when it is an
// object of exactly the keys "h" (a hash pattern string) and "s" (an integer from 1 to 4 MiB).
std::optional<ChunkIndexRef> readChunkIndexRef(std::string_view json);

// The one rule for manifest paths and launcher URLs.
bool validPath(std::string_view path);

// The one rule for the platform keys of launcher builds, "^[a-z0-9]+-[a-z0-9]+$": one hyphen
// with at least one lowercase letter or digit on each side ("darwin-amd64"). The publisher
// refuses what the launcher would refuse.
bool validPlatformKey(std::string_view key);

// The first n code points of text, or text itself when it has no more.
std::string clip(std::string_view text, size_t n);

// hashPattern: exactly 64 characters from 0-9 and a-f.
bool matchesHashPattern(std::string_view s);

// The text between double quotes, with a backslash before a double quote or a backslash and
// escapes for what is not printable (quote.cpp says which).
std::string quote(std::string_view text);

}  // namespace tw
