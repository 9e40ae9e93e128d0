#include "tools/publish/signing_key.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/file_util.h"

namespace tw {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// An Ed25519 key in PKCS#8 PEM takes 119 bytes, an encrypted one under 300; a longer file
// is not a key this tool made or reads.
constexpr size_t maxKeyFileBytes = 512;

// Refuses to ask for a pass phrase: encrypted keys cannot be read.
int noPassword(char*, int, int, void*) { return -1; }

}  // namespace

SigningKey::~SigningKey() { EVP_PKEY_free(key_); }

SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = other.key_;
    other.key_ = nullptr;
  }
  return *this;
}

Result<SigningKey> SigningKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return Error{"cannot generate an Ed25519 key"};
  return SigningKey(key);
}

Result<SigningKey> SigningKey::load(const std::string& path) {
  auto text = readFilePrefix(path, maxKeyFileBytes + 1);
  if (!text) return text.error();
  std::string& pem = *text;
  if (pem.size() > maxKeyFileBytes) {
    OPENSSL_cleanse(pem.data(), pem.size());
    return Error{path + ": not a PEM private key"};
  }
  if (pem.find("-----BEGIN ENCRYPTED PRIVATE KEY-----") != std::string::npos) {
    OPENSSL_cleanse(pem.data(), pem.size());
    return Error{path + ": the key is encrypted; give an unencrypted PKCS#8 PEM key"};
  }
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, noPassword, nullptr) : nullptr;
  bio.reset();
  OPENSSL_cleanse(pem.data(), pem.size());
  if (key == nullptr) return Error{path + ": not a PEM private key"};
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) {
    EVP_PKEY_free(key);
    return Error{path + ": not an Ed25519 key"};
  }
  return SigningKey(key);
}

Result<void> SigningKey::writeNew(const std::string& path) const {
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_secmem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Error{path + ": cannot encode the key"};
  }
  char* pem = nullptr;
  long len = BIO_get_mem_data(bio.get(), &pem);

  // O_EXCL also refuses a dangling symbolic link at `path`.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Error{path + ": already exists; not overwriting it"};
    return pathError(path, errno);
  }
  auto fail = [&](int e) {
    ::close(fd);
    ::unlink(path.c_str());
    return pathError(path, e);
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  long off = 0;
  while (off < len) {
    ssize_t n = ::write(fd, pem + off, static_cast<size_t>(len - off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    off += n;
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return pathError(path, e);
  }
  return {};
}

std::string SigningKey::publicKeyText() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  if (EVP_PKEY_get_raw_public_key(key_, raw, &len) != 1 || len != sizeof raw) return {};
  return encodeBase64({reinterpret_cast<const char*>(raw), len});
}

Result<std::string> SigningKey::sign(std::string_view data) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  size_t len = sizeof sig;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1 ||
      len != sizeof sig) {
    return Error{"cannot sign"};
  }
  return encodeBase64({reinterpret_cast<const char*>(sig), len});
}

}  // namespace tw
