// A small JSON reader for tests: what a program under test answers (the status record) is
// read as the JSON it claims to be, never searched as text.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tw::testing {

// One JSON value. parse() reads a whole text (RFC 8259, any white space around it) and throws
// std::runtime_error naming the byte offset of the first fault. The accessors throw
// std::runtime_error when the value is of another kind or the member is absent, which fails
// the test that asked.
class Json {
 public:
  enum class Kind { null, boolean, number, string, array, object };

  static Json parse(std::string_view text);

  Kind kind() const { return kind_; }
  bool boolean() const;
  double number() const;
  int64_t integer() const;  // a number without a fraction
  const std::string& string() const;
  const std::vector<Json>& array() const;
  const std::map<std::string, Json>& object() const;
  bool has(const std::string& key) const;  // an object with that member
  const Json& operator[](const std::string& key) const;

 private:
  friend class JsonParser;
  Kind kind_ = Kind::null;
  bool boolean_ = false;
  double number_ = 0;
  std::string string_;
  std::vector<Json> array_;
  std::map<std::string, Json> object_;
};

}  // namespace tw::testing
