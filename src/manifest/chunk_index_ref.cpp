// The file entry's "d" key. A narrow reader of its own rather than the manifest's general one:
// whatever does not have the one exact form is not an error of the manifest, only no index.
#include <string>

#include "manifest/manifest.h"

namespace tw {

namespace {

constexpr int64_t maxIndexRefSize = 4 << 20;

class RefReader {
 public:
  explicit RefReader(std::string_view s) : s_(s) {}

  std::optional<ChunkIndexRef> read() {
    ChunkIndexRef r;
    bool hasH = false, hasS = false;
    if (!take('{')) return std::nullopt;
    do {
      std::string key;
      if (!plainString(key) || !take(':')) return std::nullopt;
      if (key == "h" && !hasH) {
        hasH = plainString(r.H) && matchesHashPattern(r.H);
        if (!hasH) return std::nullopt;
      } else if (key == "s" && !hasS) {
        hasS = integer(r.S) && r.S >= 1 && r.S <= maxIndexRefSize;
        if (!hasS) return std::nullopt;
      } else {
        return std::nullopt;
      }
    } while (take(','));
    if (!take('}') || !hasH || !hasS) return std::nullopt;
    skipSpace();
    if (at_ != s_.size()) return std::nullopt;
    return r;
  }

 private:
  void skipSpace() {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\n' || s_[at_] == '\r')) ++at_;
  }
  bool take(char c) {
    skipSpace();
    if (at_ >= s_.size() || s_[at_] != c) return false;
    ++at_;
    return true;
  }
  // A string without escapes.
  bool plainString(std::string& out) {
    if (!take('"')) return false;
    const size_t end = s_.find_first_of("\"\\", at_);
    if (end == std::string_view::npos || s_[end] != '"') return false;
    out.assign(s_.substr(at_, end - at_));
    at_ = end + 1;
    return true;
  }
  // Decimal digits only, at most 9 (the bound above is far below).
  bool integer(int64_t& out) {
    skipSpace();
    size_t n = 0;
    out = 0;
    while (at_ < s_.size() && s_[at_] >= '0' && s_[at_] <= '9' && n < 10) out = out * 10 + (s_[at_++] - '0'), ++n;
    return n > 0 && n <= 9 && (at_ >= s_.size() || (s_[at_] != '.' && s_[at_] != 'e' && s_[at_] != 'E'));
  }

  std::string_view s_;
  size_t at_ = 0;
};

}  // namespace

std::optional<ChunkIndexRef> readChunkIndexRef(std::string_view json) { return RefReader(json).read(); }

}  // namespace tw
