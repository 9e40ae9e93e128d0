// The detached signature: strict standard base64 and Ed25519 (pure, no context, no
// pre-hashing) through OpenSSL. Nothing is cached between calls: the key text is decoded anew
// at each verification.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/base64.h"
#include "base/utf8.h"
#include "manifest/manifest.h"

namespace tw {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

bool ed25519Verify(std::string_view data, const std::string& sig, const std::string& pub) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(pub.data()), pub.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  const bool ok = key && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
                  EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                   reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  // A refused signature leaves an entry in this thread's OpenSSL error queue; drop it.
  if (!ok) ERR_clear_error();
  return ok;
}

}  // namespace

Result<void> verifyManifest(std::string_view data, std::string_view sig, std::string_view pub) {
  const std::optional<std::string> key = decodeBase64(utf8::trimSpace(pub));
  if (!key || key->size() != 32) return Error{"no valid public key compiled in"};
  const std::optional<std::string> signature = decodeBase64(utf8::trimSpace(sig));
  if (!signature || signature->size() != 64) return Error{"bad signature encoding"};
  if (!ed25519Verify(data, *signature, *key)) return Error{"signature does not match"};
  return {};
}

}  // namespace tw
