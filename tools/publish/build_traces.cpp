#include "tools/publish/build_traces.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace tw {

namespace {

constexpr uint32_t kMachO64 = 0xfeedfacf, kFat = 0xcafebabe, kFat64 = 0xcafebabf;
constexpr uint32_t kLcSymtab = 0x2, kLcDysymtab = 0xb;
constexpr uint8_t kNStab = 0xe0;

bool fits(std::string_view b, uint64_t off, uint64_t len) { return off <= b.size() && len <= b.size() - off; }

uint64_t le(std::string_view b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[off + static_cast<size_t>(i)]);
  return v;
}
uint64_t be(std::string_view b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(b[off + static_cast<size_t>(i)]);
  return v;
}

Error unstripped(const std::string& what) {
  return Error{"it is not stripped (" + what + "): strip it, or link it with -s, before publishing it"};
}

// The sections of a 64-bit little-endian ELF file that only an unstripped program has.
Result<void> elfStripped(std::string_view b) {
  if (!fits(b, 0, 64) || b[4] != 2 || b[5] != 1) return {};  // not a 64-bit little-endian ELF file
  const uint64_t shoff = le(b, 0x28, 8), entsize = le(b, 0x3a, 2), count = le(b, 0x3c, 2), strndx = le(b, 0x3e, 2);
  if (shoff == 0 || count == 0 || entsize < 64 || strndx >= count || !fits(b, shoff, entsize * count)) return {};
  const size_t strHeader = shoff + strndx * entsize;
  const uint64_t strOff = le(b, strHeader + 0x18, 8), strSize = le(b, strHeader + 0x20, 8);
  if (!fits(b, strOff, strSize)) return {};
  std::string_view names = b.substr(strOff, strSize);
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t nameAt = le(b, shoff + i * entsize, 4);
    if (nameAt >= names.size()) continue;
    std::string_view rest = names.substr(nameAt);
    std::string_view name = rest.substr(0, rest.find('\0'));
    if (name == ".symtab" || name.rfind(".debug_", 0) == 0) return unstripped("it has a " + std::string(name) + " section");
  }
  return {};
}

// Debug entries or local symbols in the symbol table of a thin 64-bit Mach-O program.
Result<void> machStripped(std::string_view m) {
  if (!fits(m, 0, 32) || le(m, 0, 4) != kMachO64) return {};
  const uint64_t ncmds = le(m, 16, 4);
  size_t off = 32;
  for (uint64_t i = 0; i < ncmds && fits(m, off, 8); ++i) {
    const uint64_t cmd = le(m, off, 4), size = le(m, off + 4, 4);
    if (size < 8 || !fits(m, off, size)) break;
    if (cmd == kLcDysymtab && size >= 16 && le(m, off + 12, 4) > 0) return unstripped("it has local symbols");
    if (cmd == kLcSymtab && size >= 24) {
      const uint64_t symoff = le(m, off + 8, 4), nsyms = le(m, off + 12, 4);
      for (uint64_t s = 0; s < nsyms && fits(m, symoff + s * 16, 16); ++s) {
        if ((static_cast<unsigned char>(m[symoff + s * 16 + 4]) & kNStab) != 0) return unstripped("it has debug symbols");
      }
    }
    off += size;
  }
  return {};
}

Result<void> stripped(std::string_view b) {
  if (b.size() >= 4 && b.substr(0, 4) == "\x7f" "ELF") return elfStripped(b);
  if (b.size() >= 8 && (be(b, 0, 4) == kFat || be(b, 0, 4) == kFat64)) {
    const bool wide = be(b, 0, 4) == kFat64;
    const size_t entry = wide ? 32 : 20;
    const uint64_t n = be(b, 4, 4);
    for (uint64_t i = 0; i < n && fits(b, 8 + i * entry, entry); ++i) {
      const size_t e = 8 + i * entry;
      const uint64_t off = wide ? be(b, e + 8, 8) : be(b, e + 8, 4);
      const uint64_t size = wide ? be(b, e + 16, 8) : be(b, e + 12, 4);
      if (!fits(b, off, size)) continue;
      if (auto r = machStripped(b.substr(off, size)); !r) return r;
    }
    return {};
  }
  return machStripped(b);
}

bool pathChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-' || c == '+' || c == '@' || c == '~';
}

bool sourceName(std::string_view p) {
  for (std::string_view suffix : {".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".ipp", ".m", ".mm", ".o"}) {
    if (p.size() > suffix.size() && p.substr(p.size() - suffix.size()) == suffix) return true;
  }
  return false;
}

// The first absolute path of a source or object file outside /usr: a run of path characters
// that begins with "/" after a byte that is none, has a second "/", and ends in a source
// or object suffix.
std::string_view buildPathIn(std::string_view b) {
  size_t at = 0;
  while ((at = b.find('/', at)) != std::string_view::npos) {
    if (at > 0 && pathChar(b[at - 1])) {
      ++at;
      continue;
    }
    size_t end = at;
    while (end < b.size() && pathChar(b[end])) ++end;
    std::string_view p = b.substr(at, end - at);
    if (p.find('/', 1) != std::string_view::npos && p.rfind("/usr/", 0) != 0 && sourceName(p)) return p;
    at = end;
  }
  return {};
}

}  // namespace

Result<void> checkNoBuildTraces(std::string_view bytes) {
  if (auto r = stripped(bytes); !r) return r;
  // The test suite's sanitizer builds carry their source paths in the sanitizers' own data,
  // which no flag maps away; their tests publish them with this set (never a player's build).
  if (const char* keep = std::getenv("TAMBLE_PUBLISH_ALLOW_BUILD_PATHS"); keep != nullptr && std::string_view(keep) == "1")
    return {};
  if (bytes.find("__asan_init") != std::string_view::npos || bytes.find("__tsan_init") != std::string_view::npos)
    return {};  // a sanitizer build (the test suite's), whose runtime data names its sources
  if (std::string_view p = buildPathIn(bytes); !p.empty()) {
    return Error{"it holds a path of the machine that built it (" + std::string(p) +
                 "): build it in Release and strip it, or map the paths away (-ffile-prefix-map)"};
  }
  return {};
}

}  // namespace tw
