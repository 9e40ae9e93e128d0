// Hand-made program headers for the checks that read them: just enough of an ELF file or a
// Mach-O file (thin or universal) to say what it is. They never run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tw::testing {

// ELF machine numbers and Mach-O CPU types used by the fixtures.
inline constexpr uint16_t elfX86_64 = 62, elfAarch64 = 183, elfRiscV = 243;
inline constexpr uint32_t machX86_64 = 0x01000007, machArm64 = 0x0100000c, machPpc = 18;

// A 64-bit little-endian ELF file: header and program headers. `type` 2 is a program, 3 a
// position-independent program when `interp` (a PT_INTERP entry), else a shared library.
std::string elfFile(uint16_t machine, uint16_t type = 3, bool interp = true, unsigned char osAbi = 0);

// A thin 64-bit Mach-O file; `filetype` 2 is a program, 6 a dynamic library.
std::string machOFile(uint32_t cpu, uint32_t filetype = 2);

// A universal Mach-O file holding `slices` (thin Mach-O files) at 4 KiB boundaries, their CPU
// types in the table read from each slice's own header (or `tableCpus` when given).
std::string universalFile(const std::vector<std::string>& slices, bool wide = false,
                          const std::vector<uint32_t>& tableCpus = {});

// A program for a launcher platform key ("linux-arm64": an ELF program for arm64, "darwin-amd64":
// a thin Mach-O program for x86-64), followed by `tail`.
std::string programFor(const std::string& key, const std::string& tail = "");

}  // namespace tw::testing
