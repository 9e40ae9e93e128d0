#include "manifest/manifest.h"

#include <cstring>

#include "base/hex.h"
#include "base/utf8.h"
#include "manifest/byte_masks.h"
#include "manifest/manifest_reader.h"

namespace tw {
namespace {

Error manifestError(std::string text) { return Error{"manifest: " + std::move(text)}; }

// Finds a path that an earlier entry already has. The set holds entry indexes with part of
// their path's hash in an open-addressed table sized for the whole list, so no insertion
// allocates and paths are compared only when their hashes agree. The table outgrows the
// processor's nearest caches for a long list, so each insertion fetches a later one's slot early.
class PathSet {
 public:
  PathSet(const std::vector<FileEntry>& files, const std::vector<EntryCheck>& checks)
      : files_(files), checks_(checks) {
    size_t cap = 16;
    while (cap < files.size() * 2) cap *= 2;
    slots_.assign(cap, Slot{});
  }

  // Adds files[i].P; false when the set already held it.
  bool insert(size_t i) {
    constexpr size_t ahead = 16;
    const size_t mask = slots_.size() - 1;
    if (i + ahead < checks_.size()) __builtin_prefetch(&slots_[checks_[i + ahead].pathHash & mask]);
    const uint64_t h = checks_[i].pathHash;
    const auto tag = static_cast<uint32_t>(h >> 32);
    for (size_t s = h & mask;; s = (s + 1) & mask) {
      Slot& slot = slots_[s];
      if (slot.index == 0) {
        slot = Slot{static_cast<uint32_t>(i + 1), tag};
        return true;
      }
      if (slot.tag == tag && files_[slot.index - 1].P == files_[i].P) return false;
    }
  }

 private:
  struct Slot {
    uint32_t index = 0;  // entry index + 1; 0 is free
    uint32_t tag = 0;
  };
  const std::vector<FileEntry>& files_;
  const std::vector<EntryCheck>& checks_;
  std::vector<Slot> slots_;
};

}  // namespace

// Eight characters at a time and without branches on the text: hashes are random, so a
// branch per character would be mispredicted half the time.
bool matchesHashPattern(std::string_view s) { return isHashText(s); }

namespace {

// A segment begins at i: it may not be empty, and may begin with a dot only as ".well-known".
inline bool segmentStartOk(std::string_view path, size_t i) {
  if (i == path.size()) return false;
  const char c = path[i];
  if (c != '.') return c != '/';
  constexpr std::string_view wellKnown = ".well-known";
  return path.substr(i, wellKnown.size()) == wellKnown &&
         (i + wellKnown.size() == path.size() || path[i + wellKnown.size()] == '/');
}

// validPath, and a hash of the path taken in the same pass for the check for repeated paths.
bool checkPath(std::string_view path, uint64_t& hash) {
  using namespace bytes;
  if (path.empty() || path.size() > 300 || !segmentStartOk(path, 0)) return false;
  uint64_t h1 = 0x9E3779B97F4A7C15ULL ^ path.size(), h2 = 0xD6E8FEB86659FD93ULL;
  // Sixteen bytes at a time. The last block ends at the end of the path and may overlap the
  // one before, whose bytes it then skips; a path shorter than a block is copied into a
  // buffer filled with a harmless letter.
  char shortPath[16];
  const char* data = path.data();
  const size_t size = path.size();
  if (size < 16) {
    std::memset(shortPath, 'a', sizeof shortPath);
    std::memcpy(shortPath, data, size);
    data = shortPath;
  }
  uint32_t carry = 0;  // the previous block ended with a slash
  for (size_t i = 0; i < size; i += 16) {
    size_t at = i;
    uint32_t fresh = 0xFFFF;
    if (size >= 16 && size - i < 16) {
      at = size - 16;
      fresh <<= i - at;
    }
    const Block16 b(data + at);
    if ((b.equal('\\') | b.equal(':') | b.equal('\0')) & fresh) return false;
    // Bytes that begin a segment (after a slash) may be neither a slash nor a dot, except
    // for ".well-known", looked at one by one.
    const uint32_t slashes = b.equal('/');
    const uint32_t starts = ((slashes << 1) | carry) & fresh & 0xFFFF;
    carry = (slashes >> 15) & 1;
    for (uint32_t suspect = starts & (slashes | b.equal('.')); suspect; suspect &= suspect - 1) {
      if (!segmentStartOk(path, at + firstBit(suspect))) return false;
    }
    h1 = (std::rotl(h1, 29) ^ load8(data + at)) * 0xFF51AFD7ED558CCDULL;
    h2 = (std::rotl(h2, 29) ^ load8(data + at + 8)) * 0xC4CEB9FE1A85EC53ULL;
  }
  if (path.back() == '/') return false;  // an empty last segment
  uint64_t h = h1 ^ std::rotl(h2, 32);
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDULL;
  hash = h ^ (h >> 33);
  return true;
}

}  // namespace

bool validPath(std::string_view path) {
  uint64_t hash;
  return checkPath(path, hash);
}

EntryCheck checkEntry(const FileEntry& e) {
  EntryCheck c{false, 0};
  c.fieldsOk = checkPath(e.P, c.pathHash) && matchesHashPattern(e.H) && e.S >= 0 && e.S <= maxFileSize;
  return c;
}

bool validPlatformKey(std::string_view key) {
  const size_t dash = key.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == key.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (i != dash && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

std::string clip(std::string_view text, size_t n) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  size_t count = 0;
  while (p < end && count < n) {
    p += utf8::decode(p, end).len;
    ++count;
  }
  if (p == end) return std::string(text);
  // Invalid bytes count as one code point each and come back as U+FFFD.
  std::string out;
  for (const auto* q = begin; q < p;) {
    const utf8::Rune r = utf8::decode(q, end);
    if (r.valid) {
      out.append(reinterpret_cast<const char*>(q), r.len);
    } else {
      utf8::append(out, utf8::replacement);
    }
    q += r.len;
  }
  return out;
}

Result<std::shared_ptr<const Manifest>> parseManifest(std::string_view data) {
  if (data.empty() || data.size() > maxManifestBytes) return manifestError("bad size");

  auto m = std::make_shared<Manifest>();
  std::vector<EntryCheck> checks;
  if (auto r = readManifestJson(data, *m, checks); !r) return manifestError(r.error().text);

  if (m->Schema != 1 || m->Version <= 0) return manifestError("unknown schema or version");
  if (m->Files.empty() || m->Files.size() > maxFiles) return manifestError("bad file count");

  // Path, hash and size were checked while reading; then each path must be new.
  PathSet seen(m->Files, checks);
  int64_t total = 0;
  bool haveIndex = false;
  for (size_t i = 0; i < m->Files.size(); ++i) {
    const FileEntry& e = m->Files[i];
    if (!checks[i].fieldsOk || !seen.insert(i)) return manifestError("bad entry " + quote(e.P));
    total += e.S;  // at most 20000 * 314572800: no overflow
    if (e.P == "index.html") haveIndex = true;
  }
  if (total > maxTotalSize || !haveIndex) return manifestError("too big, or no index.html");

  if (m->Launcher) {
    for (const auto& [key, b] : m->Launcher->Files) {
      if (!validPath(b.URL) || !b.URL.starts_with("downloads/") || !matchesHashPattern(b.H) || b.S < 1 ||
          b.S > maxFileSize || !validPlatformKey(key)) {
        return manifestError("bad launcher entry " + quote(key));
      }
    }
  }

  m->Name = clip(m->Name, maxNameChars);
  m->Date = clip(m->Date, maxDateChars);
  if (m->Notes.size() > maxNotes) m->Notes.resize(maxNotes);
  for (std::string& note : m->Notes) note = clip(note, maxNoteChars);
  return std::shared_ptr<const Manifest>(std::move(m));
}

}  // namespace tw
