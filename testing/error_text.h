// The error text of a result, for comparing whole texts in tests: empty for success.
#pragma once

#include <string>

#include "base/error.h"

namespace tw::testing {

template <class T>
std::string errorText(const Result<T>& r) {
  return r.ok() ? std::string() : r.error().text;
}

}  // namespace tw::testing
