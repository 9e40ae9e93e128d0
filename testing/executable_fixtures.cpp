/*
 * Builds executable images byte by byte in strings: putLe and putBe place numeric fields at fixed
 * offsets and grow the string when a field reaches past its end. The ELF and thin Mach-O builders
 * each give a 4096-byte block, and universalFile lays finished slices behind a table that points
 * at them. programFor picks a builder by platform key and fails on an unknown one.
 */
#include "testing/executable_fixtures.h"

#include <stdexcept>

namespace tw::testing {

namespace {

void putLe(std::string& b, size_t off, uint64_t v, size_t n) {
  if (b.size() < off + n) b.resize(off + n, '\0');
  for (size_t i = 0; i < n; ++i) b[off + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// Most significant byte first, as the universal table wants it: 4096 in 4 bytes goes out as 00 00
// 10 00.
void putBe(std::string& b, size_t off, uint64_t v, size_t n) {
  if (b.size() < off + n) b.resize(off + n, '\0');
  for (size_t i = 0; i < n; ++i) b[off + i] = static_cast<char>((v >> (8 * (n - 1 - i))) & 0xff);
}

}  // namespace

std::string elfFile(uint16_t machine, uint16_t type, bool interp, unsigned char osAbi) {
  std::string b(64, '\0');
  b[0] = 0x7f, b[1] = 'E', b[2] = 'L', b[3] = 'F';
  b[4] = 2;  // 64-bit
  b[5] = 1;  // little-endian
  b[6] = 1;  // version
  b[7] = static_cast<char>(osAbi);
  putLe(b, 16, type, 2);
  putLe(b, 18, machine, 2);
  putLe(b, 20, 1, 4);
  putLe(b, 24, 0x1000, 8);   // entry
  putLe(b, 32, 64, 8);       // program headers right after this header
  putLe(b, 52, 64, 2);       // header size
  putLe(b, 54, 56, 2);       // program header size
  putLe(b, 56, 2, 2);        // two of them
  putLe(b, 64, 6, 4);        // PT_PHDR
  // The second entry starts at 64 + 56 = 120. Only the type field of each entry is filled in; the
  // rest stays zero.
  putLe(b, 64 + 56, interp ? 3 : 1, 4);  // PT_INTERP, or PT_LOAD
  b.resize(4096, '\0');
  return b;
}

std::string machOFile(uint32_t cpu, uint32_t filetype) {
  std::string b;
  putLe(b, 0, 0xfeedfacf, 4);
  putLe(b, 4, cpu, 4);
  putLe(b, 8, cpu == machX86_64 ? 3 : 0, 4);  // the "all" subtype
  putLe(b, 12, filetype, 4);
  putLe(b, 16, 0, 4);
  putLe(b, 20, 0, 4);
  putLe(b, 24, 0x00200085, 4);
  b.resize(4096, '\0');
  return b;
}

std::string universalFile(const std::vector<std::string>& slices, bool wide, const std::vector<uint32_t>& tableCpus) {
  std::string b;
  putBe(b, 0, wide ? 0xcafebabf : 0xcafebabe, 4);
  putBe(b, 4, slices.size(), 4);
  const size_t entry = wide ? 32 : 20;
  size_t offset = 4096;
  for (size_t i = 0; i < slices.size(); ++i) {
    const std::string& s = slices[i];
    if (s.size() < 8) throw std::runtime_error("universalFile: a slice needs a Mach-O header");
    uint32_t cpu = 0;
    // The slice's own header is little-endian, unlike the table. Going through unsigned char keeps
    // a byte of 0x80 or more from spreading its sign into the higher bits.
    for (int k = 0; k < 4; ++k) cpu |= static_cast<uint32_t>(static_cast<unsigned char>(s[4 + k])) << (8 * k);
    if (i < tableCpus.size()) cpu = tableCpus[i];
    const size_t e = 8 + i * entry;
    putBe(b, e, cpu, 4);
    putBe(b, e + 4, 0, 4);
    if (wide) {
      putBe(b, e + 8, offset, 8);
      putBe(b, e + 16, s.size(), 8);
      // The alignment is given as a power of two: 2^12 = 4096.
      putBe(b, e + 24, 12, 4);
    } else {
      putBe(b, e + 8, offset, 4);
      putBe(b, e + 12, s.size(), 4);
      putBe(b, e + 16, 12, 4);
    }
    // Rounds up to the next boundary: a slice of 4096 bytes takes 4096, one of 4100 takes 8192.
    // The padding loop below must round the same way, or the table would point beside the slices.
    offset += (s.size() + 4095) / 4096 * 4096;
  }
  b.resize(4096, '\0');
  for (const auto& s : slices) {
    b += s;
    b.resize((b.size() + 4095) / 4096 * 4096, '\0');
  }
  return b;
}

std::string programFor(const std::string& key, const std::string& tail) {
  if (key == "linux-amd64") return elfFile(elfX86_64) + tail;
  if (key == "linux-arm64") return elfFile(elfAarch64) + tail;
  if (key == "darwin-amd64") return machOFile(machX86_64) + tail;
  if (key == "darwin-arm64") return machOFile(machArm64) + tail;
  throw std::runtime_error("programFor: no program for " + key);
}

}  // namespace tw::testing
