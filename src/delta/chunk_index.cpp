/*
 * Turns a chunk index into bytes and back, and builds one by cutting a file. Offsets are not
 * stored: decoding restores them by adding up the chunk lengths, and the same running sum proves
 * that the chunks cover the file exactly. Integers are written and read byte by byte, so the
 * host's byte order plays no part.
 */
#include "delta/chunk_index.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "base/file_util.h"
#include "base/unique_fd.h"

namespace tw {

namespace {

constexpr char magic[] = "TWCHUNK1";

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
uint64_t getLe(std::string_view data, size_t at, int bytes) {
  uint64_t v = 0;
  // Starts at the highest byte, so 00 40 00 00 reads as 0x4000, or 16384. The cast to uint8_t
  // keeps a byte above 0x7f from being sign-extended over the rest.
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data[at + static_cast<size_t>(i)]);
  return v;
}

Error bad(const std::string& why) { return Error{"chunk index: " + why}; }

}  // namespace

std::string encodeChunkIndex(const ChunkIndex& idx) {
  // The explicit 8 leaves out the literal's terminating zero.
  std::string out(magic, 8);
  out.reserve(chunkIndexHeaderBytes + idx.chunks.size() * chunkRecordBytes);
  putU32(out, idx.params.min);
  putU32(out, idx.params.avg);
  putU32(out, idx.params.max);
  putU64(out, static_cast<uint64_t>(idx.fileSize));
  putU32(out, static_cast<uint32_t>(idx.chunks.size()));
  for (const Chunk& c : idx.chunks) {
    putU32(out, c.length);
    out.append(reinterpret_cast<const char*>(c.digest.data()), c.digest.size());
  }
  return out;
}

Result<ChunkIndex> decodeChunkIndex(std::string_view data, int64_t fileSize) {
  if (data.size() < chunkIndexHeaderBytes || data.substr(0, 8) != std::string_view(magic, 8)) return bad("not an index");
  ChunkIndex idx;
  idx.params = {static_cast<uint32_t>(getLe(data, 8, 4)), static_cast<uint32_t>(getLe(data, 12, 4)),
                static_cast<uint32_t>(getLe(data, 16, 4))};
  if (!idx.params.valid()) return bad("unknown parameters");
  const uint64_t size = getLe(data, 20, 8);
  if (size != static_cast<uint64_t>(fileSize)) return bad("not the file's size");
  idx.fileSize = fileSize;
  const uint64_t count = getLe(data, 28, 4);
  // `count` holds at most 32 bits, so the 64-bit product cannot overflow. Demanding the exact
  // length here keeps the reserve and the record reads below within what `data` really holds.
  if (data.size() != chunkIndexHeaderBytes + count * chunkRecordBytes) return bad("bad length");
  idx.chunks.reserve(count);
  int64_t offset = 0;
  for (size_t i = 0, at = chunkIndexHeaderBytes; i < count; ++i, at += chunkRecordBytes) {
    Chunk c;
    c.offset = offset;
    c.length = static_cast<uint32_t>(getLe(data, at, 4));
    if (c.length == 0 || c.length > idx.params.max) return bad("bad chunk length");
    std::memcpy(c.digest.data(), data.data() + at + 4, c.digest.size());
    offset += c.length;
    if (offset > fileSize) return bad("chunks beyond the file's size");
    idx.chunks.push_back(c);
  }
  if (offset != fileSize) return bad("chunks short of the file's size");
  return idx;
}

Result<ChunkIndex> indexFile(const std::string& path, ChunkParams p) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError(path, errno);
  ChunkIndex idx;
  idx.params = p;
  // chunkFile goes on reusing the Chunk it passes, so the callback must store a copy.
  auto n = chunkFile(fd.get(), path, p, [&](const Chunk& c) { idx.chunks.push_back(c); });
  if (!n) return n.error();
  idx.fileSize = *n;
  return idx;
}

}  // namespace tw
