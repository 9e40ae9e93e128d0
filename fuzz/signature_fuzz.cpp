// base64 and the signature check on any texts. The input is the signature text, a zero
// byte, the key text, a zero byte, then the signed bytes (which may hold zero bytes).
// Besides not crashing: whatever decodes, encodes back to what it decoded from, and the check
// answers success or one of its three errors.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "fuzz/fuzz_check.h"
#include "manifest/manifest.h"

namespace {

void roundTrip(std::string_view text) {
  std::optional<std::string> bytes = tw::decodeBase64(text);
  if (!bytes) return;
  FUZZ_CHECK(bytes->size() <= text.size(), "decoded longer than its text");
  std::optional<std::string> again = tw::decodeBase64(tw::encodeBase64(*bytes));
  FUZZ_CHECK(again && *again == *bytes, "decode(encode(x)) differs from x");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  auto next = [&rest] {
    size_t zero = rest.find('\0');
    std::string_view part = rest.substr(0, zero);
    rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
    return part;
  };
  const std::string_view sig = next();
  const std::string_view pub = next();
  const std::string_view signedBytes = rest;

  roundTrip(sig);
  roundTrip(pub);
  std::optional<std::string> error = tw::fuzz::errorText(tw::verifyManifest(signedBytes, sig, pub));
  FUZZ_CHECK(!error || *error == "signature does not match" || *error == "bad signature encoding" ||
                 *error == "no valid public key compiled in",
             "unexpected error text");
  return 0;
}
