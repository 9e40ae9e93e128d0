/*
 * Reads the signer that a Mach-O program's signature names; it evaluates no hash or certificate.
 * codeSigner passes a thin file whole, or each slice of a universal one, to thinSigner, which
 * follows the load commands to the signature and hands its code directory and CMS blob to signerOf
 * for the phrase. Program headers and load commands are little-endian here, the universal header
 * and signature blobs big-endian. The le32, be32 and be64 readers check no bounds, so a range must
 * pass fits before they touch it.
 */
#include "tools/publish/code_signature.h"

#include <cstdint>
#include <set>
#include <vector>

namespace tw {

namespace {

constexpr uint32_t kMachO64 = 0xfeedfacf, kFat = 0xcafebabe, kFat64 = 0xcafebabf;
constexpr uint32_t kLcCodeSignature = 0x1d;
constexpr uint32_t kSuperBlob = 0xfade0cc0, kCodeDirectory = 0xfade0c02, kBlobWrapper = 0xfade0b01;
constexpr uint32_t kSlotCodeDirectory = 0, kSlotSignature = 0x10000;
constexpr uint32_t kFlagAdhoc = 0x2;
constexpr uint32_t kTeamIdVersion = 0x20200;  // the code directory's version from which it names a team

// Subtracts instead of adding, so a huge offset or length from the file cannot wrap around: in 100
// bytes, off 90 with len 20 fails because 20 > 10.
bool fits(std::string_view b, uint64_t off, uint64_t len) { return off <= b.size() && len <= b.size() - off; }

// Each byte goes through unsigned char because a signed char such as 0xfa would sign-extend and
// fill the upper bits.
uint32_t le32(std::string_view b, size_t off) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[off + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}
uint32_t be32(std::string_view b, size_t off) {
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(b[off + i])); };
  return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}
uint64_t be64(std::string_view b, size_t off) { return static_cast<uint64_t>(be32(b, off)) << 32 | be32(b, off + 4); }

const Error damaged{"its code signature is damaged"};

// The signer of the code directory `cd` in a signature whose CMS blob is `cms` (empty when
// there is none).
Result<std::string> signerOf(std::string_view cd, std::string_view cms) {
  // A missing code directory arrives as an empty view and fails here. The 52 bytes reach to the
  // end of the team offset at 48.
  if (!fits(cd, 0, 52) || be32(cd, 0) != kCodeDirectory) return damaged;
  const uint32_t flags = be32(cd, 12);
  // Eight bytes are a blob's magic and length alone, so an empty CMS wrapper counts as no CMS
  // signature.
  if ((flags & kFlagAdhoc) != 0 || cms.size() <= 8) return std::string("signed ad hoc");
  uint32_t teamOff = be32(cd, 8) >= kTeamIdVersion ? be32(cd, 48) : 0;
  if (teamOff == 0) return std::string("signed without a team");
  if (teamOff >= cd.size()) return damaged;
  std::string_view rest = cd.substr(teamOff);
  size_t end = rest.find('\0');
  if (end == std::string_view::npos) return damaged;
  return "signed by the team " + std::string(rest.substr(0, end));
}

// A thin 64-bit little-endian Mach-O program.
Result<std::string> thinSigner(std::string_view m) {
  if (!fits(m, 0, 32) || le32(m, 0) != kMachO64) return Error{"not a 64-bit Mach-O program"};
  const uint32_t ncmds = le32(m, 16);
  size_t off = 32;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (!fits(m, off, 8)) return Error{"its load commands are damaged"};
    const uint32_t cmd = le32(m, off), size = le32(m, off + 4);
    // The size includes the command's own 8-byte head; a size of 0 would leave off on the same
    // command.
    if (size < 8 || !fits(m, off, size)) return Error{"its load commands are damaged"};
    if (cmd == kLcCodeSignature && size >= 16) {
      const uint32_t dataOff = le32(m, off + 8), dataSize = le32(m, off + 12);
      if (!fits(m, dataOff, dataSize) || dataSize < 12) return damaged;
      std::string_view sb = m.substr(dataOff, dataSize);
      if (be32(sb, 0) != kSuperBlob) return damaged;
      const uint32_t count = be32(sb, 8);
      std::string_view cd, cms;
      for (uint32_t j = 0; j < count; ++j) {
        // Worked out in 64 bits because count comes from the file. Once it passes, the 32-bit sums
        // below cannot wrap: entry 2 has its type at 28 and its offset at 32.
        if (!fits(sb, 12 + 8ull * j, 8)) return damaged;
        const uint32_t type = be32(sb, 12 + 8 * j), at = be32(sb, 16 + 8 * j);
        if (!fits(sb, at, 8)) return damaged;
        const uint32_t len = be32(sb, at + 4);
        if (!fits(sb, at, len)) return damaged;
        if (type == kSlotCodeDirectory) cd = sb.substr(at, len);
        if (type == kSlotSignature && be32(sb, at) == kBlobWrapper) cms = sb.substr(at, len);
      }
      return signerOf(cd, cms);
    }
    off += size;
  }
  return std::string("unsigned");
}

}  // namespace

Result<std::string> codeSigner(std::string_view bytes) {
  if (!fits(bytes, 0, 8)) return Error{"not a Mach-O program"};
  const uint32_t magic = be32(bytes, 0);
  if (magic != kFat && magic != kFat64) return thinSigner(bytes);
  const bool wide = magic == kFat64;
  const uint32_t n = be32(bytes, 4);
  const size_t entry = wide ? 32 : 20;
  // Without slices the joined phrase would be empty, so a count of 0 is an error.
  if (n == 0 || !fits(bytes, 8, static_cast<uint64_t>(n) * entry)) return Error{"a damaged universal Mach-O file"};
  std::vector<std::string> seen;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = 8 + i * entry;
    const uint64_t off = wide ? be64(bytes, e + 8) : be32(bytes, e + 8);
    const uint64_t size = wide ? be64(bytes, e + 16) : be32(bytes, e + 12);
    if (!fits(bytes, off, size)) return Error{"a damaged universal Mach-O file"};
    auto s = thinSigner(bytes.substr(off, size));
    if (!s) return s.error();
    bool known = false;
    // Slices with the same signer share one phrase, kept in order of first appearance.
    for (const auto& k : seen) known = known || k == *s;
    if (!known) seen.push_back(*s);
  }
  std::string joined;
  for (const auto& s : seen) joined += (joined.empty() ? "" : " and ") + s;
  return joined;
}

}  // namespace tw
