/*
 * Classifies a file by its first bytes and, where those announce ELF or Mach-O, by the headers and
 * tables behind them. executableKind opens the file, wraps the descriptor in a Reader and passes
 * it to the parser that the magic number selects; what no parser takes is described by otherKind.
 * A parser adds platform keys only for an executable whose processor has one, so damaged or
 * unfamiliar content is a successful result with a description and no keys. Errors are for a path
 * that cannot be opened or examined, or is not a regular file.
 */
#include "base/executable_format.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "base/file_util.h"
#include "base/unique_fd.h"

namespace tw {

namespace {

// ELF (the System V ABI) and Mach-O constants, as the formats define them.
constexpr uint16_t kElfExec = 2, kElfDyn = 3, kElfRel = 1, kElfCore = 4;
constexpr uint16_t kElfX86_64 = 62, kElfAarch64 = 183;
constexpr uint32_t kElfInterp = 3;  // PT_INTERP: a program that the dynamic loader starts
// Thin files are recognised by reading the first four bytes little-endian, universal ones by
// reading them big-endian; a thin value that appears big-endian marks a big-endian Mach-O file.
constexpr uint32_t kMachO64 = 0xfeedfacf, kMachO32 = 0xfeedface, kFat = 0xcafebabe, kFat64 = 0xcafebabf;
// The high byte 0x01 marks the 64-bit form of a processor family: 7 is x86 and 0x01000007 x86-64,
// 12 is 32-bit ARM and 0x0100000c arm64.
constexpr uint32_t kCpuX86_64 = 0x01000007, kCpuArm64 = 0x0100000c;
constexpr uint32_t kMachExecute = 2, kMachDylib = 6, kMachBundle = 8, kMachObject = 1;
// More slices than any universal file has; a Java class file (same magic number) gives its
// version here, which is 45 or more.
constexpr uint32_t kMaxSlices = 30;

// The file's bytes at an offset, fewer at its end.
class Reader {
 public:
  // Borrows the descriptor, which must stay open while the reader is in use; closing it is the
  // caller's job.
  Reader(int fd, int64_t size) : fd_(fd), size_(size) {}
  int64_t size() const { return size_; }
  // With a size of 100, at(96, 16) asks for 4 bytes. An offset outside the file, a read error or a
  // file that shrank since its size was taken also gives a short or empty string and no error, so
  // callers check the length before they index.
  std::string at(int64_t offset, size_t n) const {
    std::string out;
    if (offset < 0 || offset >= size_) return out;
    out.resize(static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - offset)));
    size_t got = 0;
    while (got < out.size()) {
      ssize_t r = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    out.resize(got);
    return out;
  }

 private:
  int fd_;
  int64_t size_;
};

// Reads n bytes, at most 8, lowest first: 3e 00 gives 62, kElfX86_64. Nothing checks the range, so
// off + n must lie within b. The cast to unsigned char keeps a byte of 0x80 or more from being
// sign-extended over the higher bits.
uint64_t le(std::string_view b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(b[off + i])) << (8 * i);
  return v;
}

// Highest byte first, with the same duty on the caller: 00 00 00 02 gives 2, where le would give
// 0x02000000.
uint64_t be(std::string_view b, size_t off, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[off + i]);
  return v;
}

std::string elfMachineName(uint16_t m) {
  switch (m) {
    case kElfX86_64: return "x86-64";
    case kElfAarch64: return "arm64";
    case 3: return "x86";
    case 40: return "32-bit ARM";
    case 21: return "64-bit PowerPC";
    case 22: return "IBM Z";
    case 243: return "RISC-V";
    default: return "machine " + std::to_string(m);
  }
}

std::string machCpuName(uint32_t cpu) {
  switch (cpu) {
    case kCpuX86_64: return "x86-64";
    case kCpuArm64: return "arm64";
    case 7: return "x86";
    case 12: return "32-bit ARM";
    case 18: return "PowerPC";
    case 0x01000012: return "64-bit PowerPC";
    default: return "CPU type " + std::to_string(cpu);
  }
}

ExecutableKind elfKind(const Reader& r, std::string_view h) {
  ExecutableKind k;
  // A full 64-bit ELF header is 64 bytes, so past this check every fixed offset below is in range.
  // Byte 4 is the class, 1 for 32-bit and 2 for 64-bit; its own length test is needed because the
  // caller has established only the four magic bytes.
  if (h.size() < 64 || h[4] != 2) {
    k.description = h.size() >= 5 && h[4] == 1 ? "a 32-bit ELF file" : "a damaged ELF file";
    return k;
  }
  if (h[5] != 1) {
    k.description = "a big-endian ELF file";
    return k;
  }
  const uint16_t type = static_cast<uint16_t>(le(h, 16, 2));
  const uint16_t machine = static_cast<uint16_t>(le(h, 18, 2));
  const unsigned char abi = static_cast<unsigned char>(h[7]);
  bool program = type == kElfExec;
  if (type == kElfDyn) {
    // A position-independent program asks for the dynamic loader; a shared library does not.
    const uint64_t phoff = le(h, 32, 8);
    const uint16_t phentsize = static_cast<uint16_t>(le(h, 54, 2));
    const uint16_t phnum = static_cast<uint16_t>(le(h, 56, 2));
    // An entry size of at least 4 holds the type field that starts each entry, and keeps the
    // loop's step and divisor from being zero. The offset test also makes the cast to int64_t
    // below lossless.
    if (phentsize >= 4 && phnum > 0 && phoff < static_cast<uint64_t>(r.size())) {
      const std::string table = r.at(static_cast<int64_t>(phoff), static_cast<size_t>(phentsize) * phnum);
      // A table cut short by the end of the file is searched as far as it goes: with 56-byte
      // entries and 120 bytes read, the types at 0, 56 and 112 are still seen.
      for (size_t i = 0; i + 4 <= table.size() && i / phentsize < phnum; i += phentsize) {
        if (le(table, i, 4) == kElfInterp) program = true;
      }
    }
  }
  if (!program) {
    k.description = type == kElfDyn    ? "an ELF shared library"
                    : type == kElfRel  ? "an ELF object file"
                    : type == kElfCore ? "an ELF core dump"
                                       : "an ELF file of type " + std::to_string(type);
    return k;
  }
  k.description = "an ELF executable for " + elfMachineName(machine);
  // 0 is the System V ABI that Linux programs are marked with, 3 is GNU/Linux.
  if (abi != 0 && abi != 3) {
    k.description += " of another system (OS ABI " + std::to_string(abi) + ")";
    return k;
  }
  // A program for another processor, such as RISC-V, keeps its description but gets no key.
  if (machine == kElfX86_64) k.keys.push_back("linux-amd64");
  if (machine == kElfAarch64) k.keys.push_back("linux-arm64");
  return k;
}

std::string machTypeName(uint32_t filetype) {
  switch (filetype) {
    case kMachExecute: return "executable";
    case kMachDylib: return "dynamic library";
    case kMachBundle: return "bundle";
    case kMachObject: return "object file";
    default: return "file of type " + std::to_string(filetype);
  }
}

// A thin 64-bit Mach-O header at `offset`: its CPU type and file type.
struct MachHeader {
  bool ok = false;
  uint32_t cpu = 0, filetype = 0;
};
// ok stays false when fewer than 16 bytes are there or the magic number is not the little-endian
// 64-bit one, so it must be tested before cpu and filetype are used.
MachHeader machHeaderAt(const Reader& r, int64_t offset) {
  const std::string h = r.at(offset, 16);
  MachHeader m;
  if (h.size() < 16 || le(h, 0, 4) != kMachO64) return m;
  m.ok = true;
  m.cpu = static_cast<uint32_t>(le(h, 4, 4));
  m.filetype = static_cast<uint32_t>(le(h, 12, 4));
  return m;
}

// An empty string means that no platform key exists for the processor; callers test for it so that
// it never enters keys.
std::string keyForMachCpu(uint32_t cpu) {
  if (cpu == kCpuX86_64) return "darwin-amd64";
  if (cpu == kCpuArm64) return "darwin-arm64";
  return "";
}

ExecutableKind thinMachKind(const Reader& r) {
  ExecutableKind k;
  const MachHeader m = machHeaderAt(r, 0);
  if (!m.ok) {
    k.description = "a damaged Mach-O file";
    return k;
  }
  k.description = "a Mach-O " + machTypeName(m.filetype) + " for " + machCpuName(m.cpu);
  if (m.filetype == kMachExecute && !keyForMachCpu(m.cpu).empty()) k.keys.push_back(keyForMachCpu(m.cpu));
  return k;
}

// A universal file: a big-endian table of slices, each a thin Mach-O file at its offset. The
// keys are those of the executable slices whose own header agrees with the table.
ExecutableKind fatMachKind(const Reader& r, std::string_view h, bool wide) {
  ExecutableKind k;
  const uint32_t n = static_cast<uint32_t>(be(h, 4, 4));
  // The limit also bounds the table read below, to 30 entries of 32 bytes, 960 in all.
  if (n == 0 || n > kMaxSlices) {
    k.description = "a file of unknown type";
    return k;
  }
  // An entry holds CPU type, subtype, offset, size and alignment, 4 bytes each; the wide form has
  // 8-byte offset and size and a reserved field, which makes 32.
  const size_t entry = wide ? 32 : 20;
  const std::string table = r.at(8, entry * n);
  if (table.size() < entry * n) {
    k.description = "a damaged universal Mach-O file";
    return k;
  }
  std::vector<std::string> names;
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = i * entry;
    const uint32_t cpu = static_cast<uint32_t>(be(table, e, 4));
    const uint64_t offset = wide ? be(table, e + 8, 8) : be(table, e + 8, 4);
    const uint64_t size = wide ? be(table, e + 16, 8) : be(table, e + 12, 4);
    // Subtracting after the first comparison cannot wrap, while offset + size could with 64-bit
    // values. In a file of 1000 bytes, a slice at 900 of size 200 is skipped, since 200 exceeds
    // the 100 left; the other slices still count.
    if (offset > static_cast<uint64_t>(r.size()) || size > static_cast<uint64_t>(r.size()) - offset) continue;
    const MachHeader m = machHeaderAt(r, static_cast<int64_t>(offset));
    if (!m.ok || m.cpu != cpu || m.filetype != kMachExecute) continue;
    names.push_back(machCpuName(cpu));
    const std::string key = keyForMachCpu(cpu);
    // Two slices for one processor give one key, though names lists both.
    if (!key.empty() && std::find(k.keys.begin(), k.keys.end(), key) == k.keys.end()) k.keys.push_back(key);
  }
  if (names.empty()) {
    k.description = "a universal Mach-O file without an executable slice";
    return k;
  }
  std::string list;
  // Three names join as "a, b and c": the last separator is " and ", those before it are commas.
  for (size_t i = 0; i < names.size(); ++i) list += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  k.description = "a universal Mach-O executable for " + list;
  return k;
}

// Folds ASCII letters only, so the result does not depend on the locale and bytes of UTF-8 text
// stay as they are.
bool containsNoCase(std::string_view text, std::string_view word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), word.begin(), word.end(),
                     [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Anything but a program: named when the publisher's likely mistake can be told.
std::string otherKind(std::string_view h, int64_t size) {
  if (size == 0) return "an empty file";
  if (h.substr(0, 2) == "#!") return "a script";
  if (h.substr(0, 4) == "PK\x03\x04") return "a zip archive";
  if (h.substr(0, 2) == "\x1f\x8b") return "a gzip archive";
  // Bytes from 0x80 up pass, so UTF-8 counts as text. Only the bytes handed in are judged, which
  // are the file's first 512 at most.
  const bool text = std::none_of(h.begin(), h.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == 0 || (u < 0x20 && u != '\t' && u != '\n' && u != '\r' && u != '\f');
  });
  if (!text) return "a file of unknown type";
  if (containsNoCase(h, "<html") || containsNoCase(h, "<!doctype html")) return "an HTML page";
  return "a text file";
}

}  // namespace

bool knownPlatformKey(std::string_view key) {
  return std::find(std::begin(launcherPlatformKeys), std::end(launcherPlatformKeys), key) !=
         std::end(launcherPlatformKeys);
}

// Chosen when the program is built, so it names the build and not the machine: an x86-64 program
// translated on an arm64 Mac still gives "darwin-amd64". Elsewhere it is empty, which
// knownPlatformKey rejects.
std::string_view hostPlatformKey() {
#if defined(__APPLE__) && defined(__aarch64__)
  return "darwin-arm64";
#elif defined(__APPLE__) && defined(__x86_64__)
  return "darwin-amd64";
#elif defined(__linux__) && defined(__aarch64__)
  return "linux-arm64";
#elif defined(__linux__) && defined(__x86_64__)
  return "linux-amd64";
#else
  return "";
#endif
}

bool ExecutableKind::runsAs(std::string_view key) const {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

Result<ExecutableKind> executableKind(const std::string& path) {
  // O_NONBLOCK lets the open return at once on a named pipe without a writer, so that the check
  // for a regular file can refuse it. That check uses the open descriptor, hence the very file
  // that is then read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return pathError(path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return pathError(path, errno);
  if (S_ISDIR(st.st_mode)) return Error{path + ": is a folder, not a program"};
  if (!S_ISREG(st.st_mode)) return Error{path + ": not a regular file"};
  const Reader r(fd.get(), static_cast<int64_t>(st.st_size));
  const std::string h = r.at(0, 512);
  ExecutableKind k;
  // The literal is in two parts because E is a hex digit and would otherwise be read as part of
  // the \x escape.
  if (h.size() >= 4 && h.compare(0, 4, "\x7f" "ELF") == 0) return elfKind(r, r.at(0, 64));
  if (h.size() >= 4) {
    const uint32_t magicLe = static_cast<uint32_t>(le(h, 0, 4));
    const uint32_t magicBe = static_cast<uint32_t>(be(h, 0, 4));
    if (magicLe == kMachO64) return thinMachKind(r);
    if (magicLe == kMachO32) {
      k.description = "a 32-bit Mach-O file";
      return k;
    }
    if (magicBe == kMachO64 || magicBe == kMachO32) {
      k.description = "a big-endian Mach-O file";
      return k;
    }
    // The slice count lies in bytes 4 to 7, so a shorter file goes on to otherKind.
    if (h.size() >= 8 && (magicBe == kFat || magicBe == kFat64)) return fatMachKind(r, h, magicBe == kFat64);
  }
  k.description = otherKind(h, r.size());
  return k;
}

}  // namespace tw
