// The detached signature: strict standard base64 and Ed25519 (pure, no context, no
// pre-hashing) through OpenSSL. Nothing is cached between calls: the key text is decoded anew
// at each verification.
#include <openssl/err.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "base/base64.h"
#include "manifest/manifest.h"

namespace tw {
namespace {

// The UTF-8 forms of the white-space characters other than ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view unicodeSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes white space (ASCII and Unicode) from both ends.
std::string_view trimSpace(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (isAsciiSpace(s.front())) {
      s.remove_prefix(1);
      again = true;
      continue;
    }
    for (std::string_view sp : unicodeSpaces) {
      if (s.starts_with(sp)) {
        s.remove_prefix(sp.size());
        again = true;
        break;
      }
    }
  }
  for (bool again = true; again && !s.empty();) {
    again = false;
    if (isAsciiSpace(s.back())) {
      s.remove_suffix(1);
      again = true;
      continue;
    }
    for (std::string_view sp : unicodeSpaces) {
      if (s.ends_with(sp)) {
        s.remove_suffix(sp.size());
        again = true;
        break;
      }
    }
  }
  return s;
}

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
  const std::optional<std::string> key = decodeBase64(trimSpace(pub));
  if (!key || key->size() != 32) return Error{"no valid public key compiled in"};
  const std::optional<std::string> signature = decodeBase64(trimSpace(sig));
  if (!signature || signature->size() != 64) return Error{"bad signature encoding"};
  if (!ed25519Verify(data, *signature, *key)) return Error{"signature does not match"};
  return {};
}

}  // namespace tw
