// Decoding and cleaning a request target on any bytes: no crash, and a path that comes out
// is rooted and clean (no empty, "." or ".." segment), so that joining it to a folder never
// leaves that folder.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "http/request_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view target(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> path = tw::requestPath(target);
  if (!path) return 0;
  FUZZ_CHECK(!path->empty() && path->front() == '/', "path not rooted");
  if (*path == "/") return 0;
  std::string_view rest = std::string_view(*path).substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    FUZZ_CHECK(!seg.empty() && seg != "." && seg != "..", "path not clean");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return 0;
}
