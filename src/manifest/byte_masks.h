// Eight bytes at a time: each mask has the high bit set in exactly the bytes that match (no
// false positives), so the lowest set bit finds the first match. Internal to this folder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tw::bytes {

static_assert(std::endian::native == std::endian::little, "the byte masks assume little-endian loads");

inline constexpr uint64_t ones = 0x0101010101010101ULL;
inline constexpr uint64_t highs = 0x8080808080808080ULL;
inline constexpr uint64_t lows7 = 0x7F7F7F7F7F7F7F7FULL;

inline uint64_t load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline uint64_t zeroBytes(uint64_t v) { return ~(((v & lows7) + lows7) | v | lows7); }
inline uint64_t equalBytes(uint64_t v, unsigned char c) { return zeroBytes(v ^ (ones * c)); }
// Bytes below 0x20.
inline uint64_t controlBytes(uint64_t v) { return ~(((v & lows7) + ones * 0x60) | v) & highs; }
// The index of the first marked byte; mask must not be zero.
inline size_t firstByte(uint64_t mask) { return static_cast<size_t>(std::countr_zero(mask)) >> 3; }

}  // namespace tw::bytes
