// The manifest reader and its validation on any bytes: no crash, no leak, an error text that
// starts with "manifest: ", and a manifest that passed keeps the promises its readers rely on
// (paths that stay below the game's root, unique; sizes and hashes within their rules).
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "manifest/manifest.h"

namespace {

bool lowerHex64(std::string_view h) {
  if (h.size() != 64) return false;
  for (char c : h)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A path that cannot leave the folder it is joined to, nor name a hidden file.
bool staysBelow(std::string_view p) {
  if (p.empty() || p.size() > 300) return false;
  if (p.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) return false;
  size_t i = 0;
  while (true) {
    size_t j = p.find('/', i);
    std::string_view seg = p.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (seg.empty()) return false;
    if (seg.front() == '.' && seg != ".well-known") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = tw::parseManifest(text);
  if (!parsed) {
    FUZZ_CHECK(parsed.error().text.rfind("manifest: ", 0) == 0, "error text without its prefix");
    return 0;
  }
  const tw::Manifest& m = **parsed;
  FUZZ_CHECK(m.Schema == 1 && m.Version > 0, "schema or version");
  FUZZ_CHECK(!m.Files.empty() && m.Files.size() <= tw::maxFiles, "file count");
  std::set<std::string_view> paths;
  bool index = false;
  int64_t total = 0;
  for (const tw::FileEntry& f : m.Files) {
    FUZZ_CHECK(staysBelow(f.P), "file path");
    FUZZ_CHECK(paths.insert(f.P).second, "repeated file path");
    FUZZ_CHECK(lowerHex64(f.H), "file hash");
    FUZZ_CHECK(f.S >= 0 && f.S <= tw::maxFileSize, "file size");
    total += f.S;
    index = index || f.P == "index.html";
  }
  FUZZ_CHECK(index && total <= tw::maxTotalSize, "total size or index.html");
  if (m.Launcher) {
    for (const auto& [key, b] : m.Launcher->Files) {
      FUZZ_CHECK(b.URL.rfind("downloads/", 0) == 0 && staysBelow(b.URL), "launcher URL");
      FUZZ_CHECK(lowerHex64(b.H), "launcher hash");
      FUZZ_CHECK(b.S > 0 && b.S <= tw::maxFileSize, "launcher size");
    }
  }
  return 0;
}
