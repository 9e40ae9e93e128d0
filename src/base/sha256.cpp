/*
 * Computes SHA-256 digests of memory and of files. Both helpers feed one Sha256 object through
 * update and finish with a single hexDigest; the file version streams, so memory use does not grow
 * with the file.
 */
#include "base/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file_util.h"
#include "base/hex.h"
#include "base/unique_fd.h"

namespace tw {

struct Sha256::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr); }
// Defined here because unique_ptr needs the complete Ctx to delete it, and the header only
// declares it.
Sha256::~Sha256() = default;

void Sha256::update(const void* data, size_t n) { EVP_DigestUpdate(ctx_->md, data, n); }

std::string Sha256::hexDigest() {
  uint8_t out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_->md, out, &len);
  // SHA-256 sets len to 32, which toHex turns into 64 characters.
  return toHex({out, len});
}

std::string sha256Hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hexDigest();
}

Result<FileHash> sha256File(const std::string& path, const std::function<void(int64_t)>& onBytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return pathError(path, errno);
  // One buffer per thread, reused for every file it hashes.
  thread_local std::vector<char> buf(1 << 16);
  Sha256 h;
  int64_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return pathError(path, errno);
    }
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
    total += n;
    // Called after the block is hashed, so the callback cannot affect the digest even if it hashes
    // another file through the same buffer.
    if (onBytes) onBytes(n);
  }
  return FileHash{h.hexDigest(), total};
}

}  // namespace tw
