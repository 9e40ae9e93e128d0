/*
 * Reads JSON by recursive descent: JsonParser moves one cursor, at_, over the text, value()
 * chooses by the first character, and members() and elements() call value() again for what they
 * contain. Each reading step leaves the cursor just behind what it took, and the first fault
 * throws with the cursor's position. The Json tree owns its strings and children, so it does not
 * depend on the text after parsing. The accessors check the kind before they hand anything out.
 */
#include "testing/json.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "base/utf8.h"

namespace tw::testing {

class JsonParser {
 public:
  // Only a view is kept, so the text must outlive the parser.
  explicit JsonParser(std::string_view text) : text_(text) {}

  Json document() {
    Json v = value(0);
    space();
    // Without this check "true false" would pass as true.
    if (at_ != text_.size()) fail("text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::runtime_error("json: " + what + " at byte " + std::to_string(at_));
  }
  void space() {
    while (at_ < text_.size() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r'))
      ++at_;
  }
  // The zero byte returned at the end matches no character the grammar looks for, so callers need
  // no bounds check of their own.
  char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  void expect(char c) {
    if (peek() != c) fail(std::string("expected '") + c + "'");
    ++at_;
  }
  bool word(std::string_view w) {
    if (text_.substr(at_, w.size()) != w) return false;
    at_ += w.size();
    return true;
  }

  Json value(int depth) {
    // Bounds the recursion, and with it the stack. The outermost value has depth 0, so a value
    // inside 64 arrays is still read and one inside 65 fails.
    if (depth > 64) fail("nesting too deep");
    space();
    Json v;
    const char c = peek();
    if (c == '{') {
      v.kind_ = Json::Kind::object;
      members(v, depth);
    } else if (c == '[') {
      v.kind_ = Json::Kind::array;
      elements(v, depth);
    } else if (c == '"') {
      v.kind_ = Json::Kind::string;
      v.string_ = string();
    } else if (word("true")) {
      v.kind_ = Json::Kind::boolean;
      v.boolean_ = true;
    } else if (word("false")) {
      // boolean_ starts out false and kind_ starts out null, so neither this branch nor the next
      // has more to set.
      v.kind_ = Json::Kind::boolean;
    } else if (word("null")) {
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.kind_ = Json::Kind::number;
      v.number_ = number();
    } else {
      fail("no value");
    }
    return v;
  }

  void members(Json& v, int depth) {
    expect('{');
    space();
    if (peek() == '}') {
      ++at_;
      return;
    }
    for (;;) {
      space();
      std::string key = string();
      space();
      expect(':');
      // The value is read before the insertion is tried, so a repeated name is reported at the end
      // of its second value. Failing here keeps one of the two from being dropped silently.
      if (!v.object_.emplace(key, value(depth + 1)).second) fail("member \"" + key + "\" given twice");
      space();
      if (peek() == '}') break;
      // After a comma the loop insists on another name, so a trailing comma as in {"a":1,} fails.
      expect(',');
    }
    ++at_;
  }

  void elements(Json& v, int depth) {
    expect('[');
    space();
    if (peek() == ']') {
      ++at_;
      return;
    }
    for (;;) {
      v.array_.push_back(value(depth + 1));
      space();
      if (peek() == ']') break;
      expect(',');
    }
    ++at_;
  }

  double number() {
    const size_t start = at_;
    if (peek() == '-') ++at_;
    auto digits = [&] {
      const size_t from = at_;
      while (peek() >= '0' && peek() <= '9') ++at_;
      if (at_ == from) fail("a digit expected");
    };
    // A leading zero stands alone: "012" reads as 0, and the caller then fails on the "12" left
    // over.
    if (peek() == '0') {
      ++at_;
    } else {
      digits();
    }
    if (peek() == '.') {
      ++at_;
      digits();
    }
    if (peek() == 'e' || peek() == 'E') {
      ++at_;
      if (peek() == '+' || peek() == '-') ++at_;
      digits();
    }
    // The view need not end in a zero byte, which strtod relies on, so the checked characters are
    // copied into a string first.
    return std::strtod(std::string(text_.substr(start, at_ - start)).c_str(), nullptr);
  }

  unsigned hex4() {
    if (at_ + 4 > text_.size()) fail("short \\u escape");
    unsigned u = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = text_[at_++];
      // Each digit moves the earlier ones up four bits: 00e9 goes 0, 0, 0xe, 0xe9.
      u <<= 4;
      if (h >= '0' && h <= '9') u |= static_cast<unsigned>(h - '0');
      else if (h >= 'a' && h <= 'f') u |= static_cast<unsigned>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') u |= static_cast<unsigned>(h - 'A' + 10);
      else fail("bad \\u escape");
    }
    return u;
  }

  std::string string() {
    expect('"');
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) fail("unterminated string");
      const char c = text_[at_++];
      if (c == '"') return out;
      // The cast matters where char is signed: the bytes of a UTF-8 sequence would be negative and
      // taken for control characters.
      if (static_cast<unsigned char>(c) < 0x20) fail("control character in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      // If the text ends after the backslash, peek() gives the zero byte and the default case
      // fails.
      const char e = peek();
      ++at_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && word("\\u")) {
            const unsigned low = hex4();
            if (low < 0xDC00 || low >= 0xE000) fail("unpaired surrogate");
            // Joins the two halves of a surrogate pair, ten bits from each: D83D and DE00 give
            // 0x10000 + 0xF400 + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          utf8::append(out, cp);
          break;
        }
        default: fail("bad escape");
      }
    }
  }

  std::string_view text_;
  size_t at_ = 0;
};

namespace {

[[noreturn]] void wrongKind(const char* wanted) { throw std::runtime_error(std::string("json: not ") + wanted); }

}  // namespace

Json Json::parse(std::string_view text) { return JsonParser(text).document(); }

bool Json::boolean() const {
  if (kind_ != Kind::boolean) wrongKind("a boolean");
  return boolean_;
}

double Json::number() const {
  if (kind_ != Kind::number) wrongKind("a number");
  return number_;
}

int64_t Json::integer() const {
  // The value decides, not the spelling, so 3.0 and 1e2 are integers and 2.5 is not.
  if (kind_ != Kind::number || std::trunc(number_) != number_) wrongKind("an integer");
  return static_cast<int64_t>(number_);
}

const std::string& Json::string() const {
  if (kind_ != Kind::string) wrongKind("a string");
  return string_;
}

const std::vector<Json>& Json::array() const {
  if (kind_ != Kind::array) wrongKind("an array");
  return array_;
}

const std::map<std::string, Json>& Json::object() const {
  if (kind_ != Kind::object) wrongKind("an object");
  return object_;
}

// Answers false for a value that is not an object, where operator[] throws.
bool Json::has(const std::string& key) const { return kind_ == Kind::object && object_.count(key) > 0; }

const Json& Json::operator[](const std::string& key) const {
  // object() throws first if this is another kind. The reference returned below points into this
  // value and lives no longer than it does.
  auto it = object().find(key);
  if (it == object_.end()) throw std::runtime_error("json: no member \"" + key + "\"");
  return it->second;
}

}  // namespace tw::testing
