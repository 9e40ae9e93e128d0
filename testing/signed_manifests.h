// Manifests for tests: game files with their entries, manifest texts and values, and
// manifests signed with an Ed25519 key made for the test.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/manifest.h"

namespace tw::testing {

// An Ed25519 key pair made fresh for one test.
class TestKey {
 public:
  TestKey();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  // The public key as 44 characters of standard base64.
  std::string pub() const;
  // The detached signature of data as 88 characters of standard base64.
  std::string sign(const std::string& data) const;

 private:
  EVP_PKEY* key_ = nullptr;
};

// A game file: its path and bytes.
struct GameFile {
  std::string p;
  std::string data;
  FileEntry entry() const;
};

// The manifest text of `version` listing `files`, in the compact form.
std::string manifestJson(int64_t version, const std::vector<FileEntry>& files, const std::string& name = "");

// A manifest of `version` listing the files with their hashes and sizes.
std::shared_ptr<const Manifest> makeManifest(int64_t version, const std::vector<GameFile>& files);
// The same from a map of path -> bytes, named "vVERSION".
std::shared_ptr<const Manifest> manifestOf(int64_t version, const std::map<std::string, std::string>& files);

}  // namespace tw::testing
