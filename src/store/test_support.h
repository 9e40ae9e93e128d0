// Test helpers for the store: manifests signed with an Ed25519 key made for the test.
// Temporary folders and small files come from base/test_support.h.
#pragma once

#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "base/test_support.h"
#include "manifest/manifest.h"

namespace tw::testing {

// An Ed25519 key pair made fresh for one test.
class TestKey {
 public:
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key_) <= 0) {
      EVP_PKEY_CTX_free(ctx);
      throw std::runtime_error("Ed25519 key generation failed");
    }
    EVP_PKEY_CTX_free(ctx);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The public key as 44 characters of standard base64.
  std::string pub() const {
    unsigned char raw[32];
    size_t len = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &len);
    return base64({reinterpret_cast<const char*>(raw), len});
  }

  // The detached signature of data as 88 characters of standard base64.
  std::string sign(const std::string& data) const {
    unsigned char sig[64];
    size_t len = sizeof sig;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) <= 0 ||
        EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0) {
      EVP_MD_CTX_free(md);
      throw std::runtime_error("Ed25519 signing failed");
    }
    EVP_MD_CTX_free(md);
    return base64({reinterpret_cast<const char*>(sig), len});
  }

 private:
  EVP_PKEY* key_ = nullptr;
};

// A game file: its path and bytes.
struct GameFile {
  std::string p;
  std::string data;
  FileEntry entry() const { return FileEntry{p, sha256Hex(data), static_cast<int64_t>(data.size())}; }
};

inline std::string manifestJson(int64_t version, const std::vector<FileEntry>& files, const std::string& name = "") {
  std::string j = "{\"schema\":1,\"version\":" + std::to_string(version) + ",\"name\":\"" + name + "\",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) j += ',';
    j += "{\"p\":\"" + files[i].P + "\",\"h\":\"" + files[i].H + "\",\"s\":" + std::to_string(files[i].S) + "}";
  }
  j += "]}\n";
  return j;
}

inline std::shared_ptr<const Manifest> makeManifest(int64_t version, const std::vector<GameFile>& files) {
  auto m = std::make_shared<Manifest>();
  m->Schema = 1;
  m->Version = version;
  for (const auto& f : files) m->Files.push_back(f.entry());
  return m;
}

}  // namespace tw::testing
