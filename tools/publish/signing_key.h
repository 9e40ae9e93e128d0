// The publisher's Ed25519 signing key: made by `keygen`, stored as an unencrypted PKCS#8 PEM
// file (what `openssl genpkey -algorithm ed25519` writes and `openssl pkey` reads), used by
// `sign` and `release`. The private key never leaves this object except into its own file.
#pragma once

#include <openssl/types.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

class SigningKey {
 public:
  SigningKey() = default;
  ~SigningKey();
  SigningKey(SigningKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  SigningKey& operator=(SigningKey&& other) noexcept;
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  // A fresh key from the system's random source.
  static Result<SigningKey> generate();
  // Reads an unencrypted PEM private key; refuses any other kind of key than Ed25519.
  static Result<SigningKey> load(const std::string& path);

  // Creates `path` with permission 0600 and writes the key as PKCS#8 PEM. Refuses to
  // replace an existing file (or a link); on failure nothing is left behind.
  Result<void> writeNew(const std::string& path) const;

  // The public key as the launcher's build setting takes it: 44 characters of standard base64.
  std::string publicKeyText() const;

  // The detached signature of `data` as the signature file holds it: 88 characters of
  // standard base64, without a line break.
  Result<std::string> sign(std::string_view data) const;

 private:
  explicit SigningKey(EVP_PKEY* key) : key_(key) {}
  EVP_PKEY* key_ = nullptr;
};

}  // namespace tw
