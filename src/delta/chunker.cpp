/*
 * Cuts a byte stream by its content and hashes each piece. chunkFile reads a block, offers it to
 * ChunkCutter::feed, hashes just the bytes that feed took, and closes the chunk when cut() is
 * true. The cutter keeps its hash and length between feeds, so the borders of the blocks do not
 * move the cuts.
 */
#include "delta/chunker.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/file_util.h"

namespace tw {

namespace {

// The gear table: 256 pseudo-random words from splitmix64 with a fixed seed. Part of the index
// format: publisher and launcher must cut alike, so changing it means a new index magic.
constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> g{};
  uint64_t x = 0x74616d626c656368ULL;
  for (auto& v : g) {
    uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    v = z ^ (z >> 31);
  }
  return g;
}
constexpr std::array<uint64_t, 256> gear = makeGear();

// n of 18 keeps the 18 highest bits. Zero needs its own case, as shifting a 64-bit value by 64 is
// undefined.
uint64_t topBits(int n) { return n <= 0 ? 0 : ~uint64_t{0} << (64 - n); }

constexpr size_t readBlock = 1 << 20;

}  // namespace

bool ChunkParams::valid() const {
  return min >= 4096 && min <= avg && avg <= max && max <= (4u << 20) && std::has_single_bit(avg) && avg >= 4096;
}

ChunkCutter::ChunkCutter(ChunkParams p) : p_(p) {
  // An `avg` of 65536 gives 16 bits, so the hard mask has 18 and the easy one 14.
  const int bits = std::countr_zero(p.avg);
  maskHard_ = topBits(bits + 2);
  maskEasy_ = topBits(bits - 2);
}

size_t ChunkCutter::feed(const uint8_t* data, size_t n) {
  cut_ = false;
  for (size_t i = 0; i < n; ++i) {
    h_ = (h_ << 1) + gear[data[i]];
    ++len_;
    // The hash is updated before this test, so the bytes below `min` already count in it when the
    // first cut is considered.
    if (len_ < p_.min) continue;
    const uint64_t mask = len_ < p_.avg ? maskHard_ : maskEasy_;
    if ((h_ & mask) == 0 || len_ >= p_.max) {
      h_ = 0;
      len_ = 0;
      cut_ = true;
      return i + 1;
    }
  }
  return n;
}

Result<int64_t> chunkFile(int fd, const std::string& path, ChunkParams p,
                          const std::function<void(const Chunk&)>& onChunk) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!md) return Error{path + ": out of memory"};
  std::vector<uint8_t> buf(readBlock);
  ChunkCutter cutter(p);
  Chunk cur;
  int64_t total = 0;
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  auto finishChunk = [&] {
    unsigned len = 0;
    EVP_DigestFinal_ex(md.get(), cur.digest.data(), &len);
    onChunk(cur);
    cur.offset += cur.length;
    cur.length = 0;
    // A finished digest context must be initialised again before it can take the next chunk's
    // bytes.
    EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  };
  for (;;) {
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return pathError(path, errno);
    if (got == 0) break;
    total += got;
    for (size_t at = 0; at < static_cast<size_t>(got);) {
      const size_t take = cutter.feed(buf.data() + at, static_cast<size_t>(got) - at);
      EVP_DigestUpdate(md.get(), buf.data() + at, take);
      cur.length += static_cast<uint32_t>(take);
      at += take;
      if (cutter.cut()) finishChunk();
    }
  }
  // The end of the file closes the last chunk, which may be shorter than `min`. An empty file, or
  // one that ends on a cut, adds nothing here.
  if (cur.length > 0) finishChunk();
  return total;
}

}  // namespace tw
