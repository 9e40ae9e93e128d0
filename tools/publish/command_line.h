// Option parsing for the publisher's tool, in the usual form: "--name VALUE", "--name=VALUE",
// "-n VALUE", "-nVALUE"; options and operands in any order; "--" ends the options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tw {

struct OptionDef {
  std::string_view name;  // long name without the dashes
  char shortName = 0;     // 0 for none
  bool takesValue = false;
};

struct ParsedArgs {
  std::vector<std::string> operands;
  std::vector<std::pair<std::string, std::string>> options;  // long name, value; in the order given
  bool help = false;                                         // -h or --help was given
};

// "-h" and "--help" are always known. The error text says what is wrong with which option.
Result<ParsedArgs> parseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& defs);

// A signed 64-bit decimal integer and nothing else.
std::optional<int64_t> parseDecimal(std::string_view text);

}  // namespace tw
