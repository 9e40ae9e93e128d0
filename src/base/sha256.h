// Streaming SHA-256 over OpenSSL's EVP interface.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tw {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, size_t n);
  void update(std::string_view s) { update(s.data(), s.size()); }
  // The digest as 64 lowercase hexadecimal characters; the object is spent afterwards.
  std::string hexDigest();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

std::string sha256Hex(std::string_view data);

// Hash of a whole file, streamed; also gives the number of bytes read.
struct FileHash {
  std::string hex;
  int64_t size = 0;
};
// Reads in blocks of 64 KiB through one buffer per thread; `onBytes`, when given, hears the
// size of every block read (for a progress display). Errors are "PATH: reason".
Result<FileHash> sha256File(const std::string& path, const std::function<void(int64_t)>& onBytes = {});

}  // namespace tw
