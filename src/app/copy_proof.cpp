/*
 * Makes and checks the answer to a proof request. proofAnswer sends the token with a MAC;
 * checkProofAnswer recomputes that MAC from the asker's own key, port and challenge and the token
 * received. Both go through proofMac, so copies that build its message differently would not
 * recognise each other.
 */
#include "app/copy_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>

#include <string>
#include <vector>

#include "base/hex.h"
#include "base/build_info.h"

namespace tw {

std::string proofMac(std::string_view key, int port, std::string_view token, std::string_view challenge) {
  // Fields separated by line feeds, none of which can hold one: the identity text is a build
  // setting of printable characters, the others are digits.
  std::string msg = "tamblewick proof 1\n";
  // The minus one leaves out the string's terminating zero.
  msg.append(build::identity, sizeof(build::identity) - 1);
  msg += '\n';
  msg += std::to_string(port);
  msg += '\n';
  msg += token;
  msg += '\n';
  msg += challenge;
  uint8_t mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const uint8_t*>(msg.data()),
           msg.size(), mac, &len) == nullptr) {
    return {};
  }
  return toHex({mac, len});
}

std::string proofAnswer(std::string_view key, int port, std::string_view token, std::string_view challenge) {
  std::string out(token);
  out += ' ';
  out += proofMac(key, port, token, challenge);
  out += '\n';
  return out;
}

std::optional<std::string> checkProofAnswer(std::string_view answer, std::string_view key, int port,
                                            std::string_view challenge) {
  constexpr size_t macDigits = 64;
  // 32 + 1 + 64 + 1 = 98 characters; the size is tested first so that the indexing after it stays
  // in bounds.
  if (answer.size() != tokenDigits + 1 + macDigits + 1 || answer[tokenDigits] != ' ' || answer.back() != '\n') {
    return std::nullopt;
  }
  const std::string_view token = answer.substr(0, tokenDigits);
  const std::string_view mac = answer.substr(tokenDigits + 1, macDigits);
  if (!isLowerHex(token, tokenDigits) || key.empty()) return std::nullopt;
  const std::string want = proofMac(key, port, token, challenge);
  // CRYPTO_memcmp reads 64 bytes from both sides, so the empty MAC of a failed HMAC must be ruled
  // out first.
  if (want.size() != macDigits || CRYPTO_memcmp(want.data(), mac.data(), macDigits) != 0) return std::nullopt;
  return std::string(token);
}

std::string randomHexDigits(size_t digits) {
  // Rounds up for an odd count: 5 digits take 3 bytes, which make 6 digits, and the last is cut.
  std::vector<uint8_t> bytes((digits + 1) / 2);
  if (::getentropy(bytes.data(), bytes.size()) != 0) return {};
  std::string out = toHex(bytes);
  out.resize(digits);
  return out;
}

bool isLowerHex(std::string_view s, size_t digits) {
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tw
