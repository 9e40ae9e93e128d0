/*
 * Makes Ed25519 keys and signatures with OpenSSL, and manifests as JSON text or as values. The
 * value builders go through GameFile::entry(), so their hashes and sizes follow from the bytes.
 * The text builder takes entries as given, which lets a test list ones that match no file. To sign
 * a manifest, pass sign() the exact text that will be read.
 */
#include "testing/signed_manifests.h"

#include <stdexcept>

#include "base/base64.h"
#include "base/sha256.h"

namespace tw::testing {

TestKey::TestKey() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) <= 0 || EVP_PKEY_keygen(ctx, &key_) <= 0) {
    // Freeing a null context is allowed, so one branch serves all three failures.
    EVP_PKEY_CTX_free(ctx);
    throw std::runtime_error("Ed25519 key generation failed");
  }
  EVP_PKEY_CTX_free(ctx);
}

TestKey::~TestKey() { EVP_PKEY_free(key_); }

std::string TestKey::pub() const {
  unsigned char raw[32];
  size_t len = sizeof raw;
  // len goes in as the room in raw and comes out as the bytes written.
  EVP_PKEY_get_raw_public_key(key_, raw, &len);
  return encodeBase64({reinterpret_cast<const char*>(raw), len});
}

std::string TestKey::sign(const std::string& data) const {
  unsigned char sig[64];
  size_t len = sizeof sig;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // No digest is named because Ed25519 does its own hashing; OpenSSL then offers only the one-shot
  // EVP_DigestSign, not update and final calls.
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, key_) <= 0 ||
      EVP_DigestSign(md, sig, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) <= 0) {
    EVP_MD_CTX_free(md);
    throw std::runtime_error("Ed25519 signing failed");
  }
  EVP_MD_CTX_free(md);
  return encodeBase64({reinterpret_cast<const char*>(sig), len});
}

FileEntry GameFile::entry() const { return FileEntry{p, sha256Hex(data), static_cast<int64_t>(data.size())}; }

// Paths, hashes and name are inserted unescaped, so they must not contain quotes or backslashes.
// Version 2 without files gives {"schema":1,"version":2,"name":"","files":[]} and a newline, which
// counts among the signed bytes.
std::string manifestJson(int64_t version, const std::vector<FileEntry>& files, const std::string& name) {
  std::string j = "{\"schema\":1,\"version\":" + std::to_string(version) + ",\"name\":\"" + name + "\",\"files\":[";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i) j += ',';
    j += "{\"p\":\"" + files[i].P + "\",\"h\":\"" + files[i].H + "\",\"s\":" + std::to_string(files[i].S);
    if (files[i].D) j += ",\"d\":{\"h\":\"" + files[i].D->H + "\",\"s\":" + std::to_string(files[i].D->S) + "}";
    j += "}";
  }
  j += "]}\n";
  return j;
}

std::shared_ptr<const Manifest> makeManifest(int64_t version, const std::vector<GameFile>& files) {
  auto m = std::make_shared<Manifest>();
  m->Schema = 1;
  m->Version = version;
  for (const auto& f : files) m->Files.push_back(f.entry());
  return m;
}

std::shared_ptr<const Manifest> manifestOf(int64_t version, const std::map<std::string, std::string>& files) {
  std::vector<GameFile> list;
  // The map yields paths sorted and unique, so the order of entries is the same on each run.
  for (const auto& [path, data] : files) list.push_back(GameFile{path, data});
  // makeManifest returns a const value; the copy allows the name to be set.
  auto m = std::make_shared<Manifest>(*makeManifest(version, list));
  m->Name = "v" + std::to_string(version);
  return m;
}

}  // namespace tw::testing
