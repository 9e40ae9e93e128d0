#include "app/user_key.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file_util.h"
#include "base/hex.h"
#include "base/unique_fd.h"

namespace tw {

namespace {

constexpr size_t keyTextBytes = 2 * userKeyBytes;

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  if (::getentropy(out.data(), n) != 0) return Error{std::string("random source: ") + std::strerror(errno)};
  return out;
}

// The key of a file's text, or none when it is not 64 lowercase hexadecimal digits.
std::optional<std::string> keyOfText(std::string_view text) {
  static_assert(keyTextBytes == 64, "a key's text has the form of a hash");
  if (!isHashText(text)) return std::nullopt;
  std::string key(userKeyBytes, '\0');
  for (size_t i = 0; i < userKeyBytes; ++i) key[i] = static_cast<char>(hexValue(text[2 * i]) * 16 + hexValue(text[2 * i + 1]));
  return key;
}

enum class Found { key, missing, replaceable, refused };

struct Look {
  Found found;
  std::string key;
  Error error;
};

// Reads the key file without following a link and without waiting on a pipe.
Look readKey(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) {
    const int e = errno;
    if (e == ENOENT) return {Found::missing, {}, {}};
    if (e == ELOOP) return {Found::refused, {}, Error{path + ": not a key of this user's"}};
    return {Found::refused, {}, pathError(path, e)};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return {Found::refused, {}, pathError(path, errno)};
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return {Found::refused, {}, Error{path + ": not a key of this user's"}};
  }
  // Ours, but possibly seen by others or cut short: a new key replaces it.
  if ((st.st_mode & 077) != 0 || st.st_size != static_cast<off_t>(keyTextBytes)) return {Found::replaceable, {}, {}};
  char buf[keyTextBytes + 1];
  ssize_t n;
  do {
    n = ::pread(fd.get(), buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return {Found::refused, {}, pathError(path, errno)};
  auto key = keyOfText(std::string_view(buf, static_cast<size_t>(n)));
  if (!key) return {Found::replaceable, {}, {}};
  return {Found::key, std::move(*key), {}};
}

// Writes a new key under a temporary name (0600 from its creation) and puts it at `path`: by a
// link, which never replaces a file that appeared meanwhile, or by a rename over a file to
// replace. The temporary name goes in both cases.
Result<void> writeKey(const std::string& path, bool replace) {
  auto bytes = randomBytes(userKeyBytes);
  if (!bytes) return bytes.error();
  auto tail = randomBytes(8);
  if (!tail) return tail.error();
  const std::string text = toHex({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()});
  const std::string temp =
      path + ".new." + toHex({reinterpret_cast<const uint8_t*>(tail->data()), tail->size()});
  UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return pathError(path, errno);
  auto failed = [&](int e) {
    ::unlink(temp.c_str());
    return pathError(path, e);
  };
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed(errno);
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (auto r = fd.close(path); !r) {
    ::unlink(temp.c_str());
    return r.error();
  }
  if (replace) {
    if (::rename(temp.c_str(), path.c_str()) != 0) return failed(errno);
    return {};
  }
  const int linked = ::link(temp.c_str(), path.c_str()) == 0 ? 0 : errno;
  ::unlink(temp.c_str());
  if (linked != 0 && linked != EEXIST) return pathError(path, linked);
  return {};  // made here or by another copy meanwhile: the caller reads what is there
}

}  // namespace

Result<std::string> loadOrMakeUserKey(const std::string& folder) {
  const std::string path = joinPath(folder, userKeyFile);
  Look look = readKey(path);
  if (look.found == Found::key) return std::move(look.key);
  if (look.found == Found::refused) return look.error;
  if (auto r = makeDirs(folder); !r) return r.error();
  if (auto r = writeKey(path, look.found == Found::replaceable); !r) return r.error();
  look = readKey(path);
  if (look.found == Found::key) return std::move(look.key);
  if (look.found == Found::refused) return look.error;
  return Error{path + ": not a key of this user's"};
}

const Result<std::string>& UserKey::get() const {
  std::call_once(once_, [this] { key_.emplace(loadOrMakeUserKey(folder_)); });
  return *key_;
}

}  // namespace tw
