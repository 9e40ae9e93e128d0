// The launcher's command line on any arguments. The input is the arguments separated by zero
// bytes, as they stand in argv. Besides not crashing: the outcome is one of the three, with
// the standard-error text that belongs to it, and every integer read prints back as itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  while (!rest.empty()) {
    size_t zero = rest.find('\0');
    args.emplace_back(rest.substr(0, zero));
    rest = zero == std::string_view::npos ? std::string_view() : rest.substr(zero + 1);
  }

  static const std::string usage = tw::usageText("tamblewick");
  tw::ParsedCommandLine got = tw::parseCommandLine("tamblewick", args);
  const std::string& err = got.stderrText;
  switch (got.exitStatus) {
    case -1:
      FUZZ_CHECK(err.empty(), "a message on success");
      break;
    case 0:
      FUZZ_CHECK(err == usage, "help is not the usage text");
      break;
    case 2:
      FUZZ_CHECK(err.size() > usage.size() && err.compare(err.size() - usage.size(), usage.size(), usage) == 0,
                 "an error without the usage text");
      break;
    default:
      FUZZ_CHECK(false, "unexpected exit status");
  }

  for (const std::string& a : args) {
    int64_t v = 0;
    std::string error;
    if (tw::parseInteger(a, v, error)) {
      int64_t again = 0;
      FUZZ_CHECK(tw::parseInteger(std::to_string(v), again, error) && again == v, "integer does not print back");
    } else {
      FUZZ_CHECK(error == "parse error" || error == "value out of range", "unexpected integer error");
    }
  }
  return 0;
}
