// The launcher's command line: seven options written with one or two dashes, values after
// "=" or (for text and integer options) as the next argument, parsing stopped by the first
// argument that is not an option, a lone "-" or "--". Messages and usage text go to
// standard error; the caller ends the process with the status given.
//
// macOS adds "-psn_0_NNNN" (the process serial number) when an app is first started from a
// quarantined download: an argument of exactly that shape is dropped wherever it stands,
// before parsing, on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/build_info.h"

namespace tw {

struct Options {
  bool serveOnly = false;
  int64_t port = build::defaultPort;
  std::string gameRoot;
  std::string dataDir;
  std::string updateBase;
  bool noUpdate = false;
  bool version = false;
};

struct ParsedCommandLine {
  Options options;
  // What to write to standard error (empty when parsing succeeded).
  std::string stderrText;
  // -1: go on; 0: usage was asked for (-h, -help); 2: a command-line error.
  int exitStatus = -1;
};

// Whether `arg` is "-psn_", digits, "_", digits: what macOS adds, never an option.
bool isProcessSerialNumber(const std::string& arg);

// `program` is the name as invoked (for the usage text); `args` follow it.
ParsedCommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& args);

// "Usage of PROGRAM:" and one entry per option in alphabetical order.
std::string usageText(const std::string& program);

// Reads an integer as the command line does: an optional sign, then a 0x, 0o, 0b or leading
// 0 prefix for base 16, 8 or 2, digits optionally separated by single underscores. The
// error is "parse error" or "value out of range".
bool parseInteger(const std::string& text, int64_t& out, std::string& error);

}  // namespace tw
