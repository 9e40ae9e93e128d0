// What the fuzz targets share: a check that stops the run with a message (libFuzzer then
// saves the input), and the error text of a success-or-error value, whichever form the
// function returns it in.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#define FUZZ_CHECK(cond, what)                                                   \
  do {                                                                           \
    if (!(cond)) {                                                               \
      std::fprintf(stderr, "check failed at %s:%d: %s\n", __FILE__, __LINE__, what); \
      std::abort();                                                              \
    }                                                                            \
  } while (0)

namespace tw::fuzz {

// Empty on success.
template <class R>
std::optional<std::string> errorText(const R& r) {
  if constexpr (requires { r.ok(); }) {
    if (r.ok()) return std::nullopt;
    return r.error().text;
  } else {
    if (!r) return std::nullopt;
    return r->text;
  }
}

}  // namespace tw::fuzz
