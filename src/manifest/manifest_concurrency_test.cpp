// parseManifest and verifyManifest are pure: many tasks may run them at once on shared bytes.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/sha256.h"
#include "manifest/manifest.h"

#include "base/base64.h"
#include "testing/files.h"
#include "testing/signed_manifests.h"

namespace tw {
namespace {


// Signs one generated manifest of 2000 files with a fresh Ed25519 key, then has eight threads
// verify and parse it 20 times each, alternating with a damaged copy. The threads share the texts
// read-only and write only an atomic failure counter, which is checked once all have joined.
TEST(ManifestConcurrency, ParallelVerifyAndParse) {
  std::string data = "{\"schema\":1,\"version\":3,\"name\":\"n\",\"files\":[";
  for (int i = 0; i < 2000; ++i) {
    data += std::string(i ? "," : "") + "{\"p\":\"" + (i ? "f/" + std::to_string(i) : "index.html") + "\",\"h\":\"" +
            sha256Hex(std::to_string(i)) + "\",\"s\":" + std::to_string(i) + "}";
  }
  data += "]}";

  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_TRUE(key);
  std::string sig(64, '\0'), pub(32, '\0');
  size_t sigLen = 64, pubLen = 32;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, so the digest type stays null and the whole text is signed
  // in one call.
  ASSERT_EQ(EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key), 1);
  ASSERT_EQ(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &sigLen,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &pubLen), 1);
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  const std::string sigText = encodeBase64(sig), pubText = encodeBase64(pub);
  std::string tampered = data;
  // Replacing the final '}' breaks both checks: the signature no longer matches, and the parser
  // reaches the end inside the top-level object.
  tampered.back() = ' ';

  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Even and odd threads start on opposite texts.
        const bool good = (i + t) % 2 == 0;
        const Result<void> verified = verifyManifest(good ? data : tampered, sigText, pubText);
        if (good != verified.ok()) ++failures;
        if (!verified && verified.error().text != "signature does not match") ++failures;
        auto m = parseManifest(good ? data : tampered);
        // *m is reached only when parsing succeeded.
        if (m.ok() != good || (good && (*m)->Files.size() != 2000)) ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace tw
