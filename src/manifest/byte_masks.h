// Eight bytes at a time: each mask has the high bit set in exactly the bytes that match (no
// false positives), so the lowest set bit finds the first match. Internal to this folder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(TAMBLE_NO_SIMD)
#include <emmintrin.h>
#define TAMBLE_BLOCK_SSE2 1
#endif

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

// Gathers the high bits of the eight bytes of m (a mask as above) into bits 0..7.
inline uint32_t gather8(uint64_t m) { return static_cast<uint32_t>(((m >> 7) * 0x0102040810204080ULL) >> 56); }

// Sixteen bytes at a time: bit i of each mask stands for byte i.
#ifdef TAMBLE_BLOCK_SSE2
class Block16 {
 public:
  explicit Block16(const char* p) : v_(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))) {}
  uint32_t equal(char c) const { return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v_, _mm_set1_epi8(c)))); }
  // Bytes below 0x20.
  uint32_t control() const {
    const __m128i limit = _mm_set1_epi8(0x1F);
    return static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v_, limit), limit)));
  }
  // Bytes with the high bit set.
  uint32_t high() const { return static_cast<uint32_t>(_mm_movemask_epi8(v_)); }
  // Bytes b with (b & mask) == value.
  uint32_t masked(char mask, char value) const {
    return static_cast<uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(v_, _mm_set1_epi8(mask)), _mm_set1_epi8(value))));
  }

 private:
  __m128i v_;
};
#else
class Block16 {
 public:
  explicit Block16(const char* p) : lo_(load8(p)), hi_(load8(p + 8)) {}
  uint32_t equal(char c) const {
    const auto u = static_cast<unsigned char>(c);
    return gather8(equalBytes(lo_, u)) | gather8(equalBytes(hi_, u)) << 8;
  }
  uint32_t control() const { return gather8(controlBytes(lo_)) | gather8(controlBytes(hi_)) << 8; }
  uint32_t high() const { return gather8(lo_ & highs) | gather8(hi_ & highs) << 8; }
  uint32_t masked(char mask, char value) const {
    const uint64_t m = ones * static_cast<unsigned char>(mask);
    const auto u = static_cast<unsigned char>(value);
    return gather8(equalBytes(lo_ & m, u)) | gather8(equalBytes(hi_ & m, u)) << 8;
  }

 private:
  uint64_t lo_, hi_;
};
#endif

// The index of the lowest set bit; mask must not be zero.
inline size_t firstBit(uint32_t mask) { return static_cast<size_t>(std::countr_zero(mask)); }

}  // namespace tw::bytes
