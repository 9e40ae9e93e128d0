// A strict JSON reader that fills a Manifest in one pass over the text, in document order.
//
// Syntax is checked over the whole text (RFC 8259: one value, nothing but JSON white space
// around it, no byte-order mark, nesting at most 10000 deep). Values are decoded only where a
// key names a field; everything else is only checked for syntax and skipped, so numbers of any
// size are fine there. Strings keep their bytes except that each byte that does not begin
// well-formed UTF-8 becomes U+FFFD, and so does each escaped lone surrogate.
//
// Only the small fixed shape of the manifest recurses (at most four levels); skipped values
// are walked with an explicit stack, so deep nesting cannot exhaust the call stack.
#include "manifest/manifest_reader.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/hex.h"
#include "base/utf8.h"
#include "manifest/byte_masks.h"

namespace tw {
namespace {

using namespace bytes;

constexpr size_t maxDepth = 10000;

// Where a value goes, for type error messages.
struct Where {
  enum Kind { Root, Top, Entry, Note, Launcher, Build };
  Where(Kind k, const char* f = nullptr, size_t i = 0, std::string_view key_ = {})
      : kind(k), field(f), index(i), key(key_) {}

  Kind kind;
  const char* field;  // null: the element itself
  size_t index;
  std::string_view key;

  std::string describe() const {
    std::string s;
    if (field) {
      s += "field \"";
      s += field;
      s += '"';
    }
    auto of = [&] { s += field ? " of " : ""; };
    switch (kind) {
      case Root: s += "manifest"; break;
      case Top: break;
      case Entry: of(), s += "files[" + std::to_string(index) + "]"; break;
      case Note: s += "notes[" + std::to_string(index) + "]"; break;
      case Launcher: of(), s += "launcher"; break;
      case Build: of(), s += "launcher build " + quote(key); break;
    }
    return s;
  }
};

enum class Kind { Object, Array, String, Number, True, False, Null, Bad };

constexpr std::array<uint8_t, 256> wsTable = [] {
  std::array<uint8_t, 256> t{};
  t[' '] = t['\t'] = t['\n'] = t['\r'] = 1;
  return t;
}();

// Bytes that may stand for themselves in a string and need no decoding: ASCII from 0x20,
// except '"' and '\\'.
constexpr std::array<uint8_t, 256> plainTable = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = 1;
  t['"'] = t['\\'] = 0;
  return t;
}();

inline bool isStop(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// True when [p, end) is well-formed UTF-8, one sequence at a time.
bool wellFormedBytes(const char* p, const char* end) {
  return utf8::valid(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end));
}

// Reads four hexadecimal digits at p (at least four bytes available); -1 if one is not.
int32_t hex4(const char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hexValue(p[i]);
    if (h < 0) return -1;
    v = (v << 4) | h;
  }
  return v;
}

// A JSON integer (already checked for syntax) within the signed 64-bit range.
bool parseInt64(const char* p, const char* end, int64_t& out) {
  const bool neg = *p == '-';
  if (neg) ++p;
  if (end - p > 19) return false;
  uint64_t v = 0;
  for (; p < end; ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');  // at most 19 digits: no wrap
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return false;
  out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

std::string describeByte(unsigned char c) {
  if (c == '\'') return "character '\\''";
  if (c >= 0x20 && c < 0x7F) return std::string("character '") + static_cast<char>(c) + "'";
  static constexpr char hex[] = "0123456789ABCDEF";
  return std::string("byte 0x") + hex[c >> 4] + hex[c & 15];
}

// Field names are short: compare them inline rather than through memcmp.
bool sameKey(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != name[i]) return false;
  }
  return true;
}

int fieldIndex(std::string_view key, std::initializer_list<std::string_view> names) {
  int i = 0;
  for (std::string_view n : names) {
    if (sameKey(key, n)) return i;
    ++i;
  }
  i = 0;
  for (std::string_view n : names) {
    if (keyFoldEquals(key, n)) return i;
    ++i;
  }
  return -1;
}

// Every reading function takes the position where its value begins and returns the position
// after it, or null after a syntax error (which ends the reading). Positions are passed in
// registers rather than kept in a member: the scan is one long chain of dependent steps.
class Reader {
 public:
  Reader(std::string_view data, Manifest& m, std::vector<EntryCheck>& checks)
      : begin_(data.data()), end_(data.data() + data.size()), manifest_(m), checks_(checks) {}

  Result<void> run() {
    readTop(begin_);
    if (syntax_) return *syntax_;
    if (type_) return *type_;
    return {};
  }

 private:
  using Pos = const char*;

  const char* const begin_;
  const char* const end_;
  Manifest& manifest_;
  std::vector<EntryCheck>& checks_;
  std::optional<Error> syntax_;  // the first syntax error; it ends the reading
  std::optional<Error> type_;    // the first type error; the reading goes on
  std::string keyBuf_;
  std::string stack_;

  size_t offset(Pos q) const { return static_cast<size_t>(q - begin_); }

  Pos ws(Pos p) const {
    // Most runs of white space are empty or a single space.
    if (p < end_ && static_cast<unsigned char>(*p) > ' ') return p;
    if (end_ - p >= 2 && p[0] == ' ' && static_cast<unsigned char>(p[1]) > ' ') return p + 1;
    while (end_ - p >= 16) {
      const Block16 b(p);
      const uint32_t other = ~(b.equal(' ') | b.equal('\n') | b.equal('\t') | b.equal('\r')) & 0xFFFF;
      if (other) return p + firstBit(other);
      p += 16;
    }
    while (p < end_ && wsTable[static_cast<unsigned char>(*p)]) ++p;
    return p;
  }

  // The first byte at or after q that ends a run of string text, or end_. When high is
  // given, it collects whether a byte of the run had its high bit set.
  Pos stringRun(Pos q, uint32_t* high = nullptr) const {
    uint32_t seen = 0;
    for (;;) {
      if (end_ - q < 16) {
        while (q < end_ && !isStop(static_cast<unsigned char>(*q))) seen |= static_cast<unsigned char>(*q++) & 0x80;
        break;
      }
      const Block16 b(q);
      const uint32_t stop = b.equal('"') | b.equal('\\') | b.control();
      if (stop) {
        seen |= b.high() & ((stop & (~stop + 1)) - 1);  // the bytes before the first stop
        q += firstBit(stop);
        break;
      }
      seen |= b.high();
      q += 16;
    }
    if (high) *high = seen;
    return q;
  }

  // True when the string text [q, e) is well-formed UTF-8. Sixteen bytes at a time where
  // its bytes above ASCII are two-byte sequences (the accented letters of most texts): there
  // every continuation byte must follow a lead byte and every lead byte be followed by one.
  // Other blocks go one sequence at a time. Blocks may reach past e, never past the end of the
  // document; the bytes there are not looked at.
  bool wellFormed(Pos q, Pos e) const {
    uint32_t carry = 0;  // the previous block ended with a lead byte
    for (; q < e; q += 16) {
      if (end_ - q < 16) return wellFormedBytes(carry ? q - 1 : q, e);
      const Block16 b(q);
      const uint32_t valid = e - q >= 16 ? 0xFFFF : (1u << (e - q)) - 1;
      const uint32_t high = b.high() & valid;
      // No shortcut for blocks of plain ASCII: which blocks have accents is unpredictable,
      // and a mispredicted branch costs more than the masks.
      const uint32_t cont = b.masked('\xC0', '\x80') & valid;
      const uint32_t lead = b.masked('\xE0', '\xC0') & ~b.masked('\xFE', '\xC0') & valid;  // C2..DF
      if (high & ~cont & ~lead) return wellFormedBytes(carry ? q - 1 : q, e);
      const uint32_t expected = (lead << 1) | carry;
      if (cont != (expected & valid)) return false;
      if (e - q < 16 && (expected & ~valid & 0x1FFFF)) return false;  // a lead byte ends the text
      carry = expected >> 16;
    }
    return carry == 0;
  }

  Pos failAt(Pos q, std::string what) {
    what += " at offset " + std::to_string(offset(q));
    syntax_ = Error{std::move(what)};
    return nullptr;
  }
  Pos eof() { return failAt(end_, "unexpected end of input"); }
  Pos unexpected(Pos q, const char* context) {
    if (q >= end_) return eof();
    return failAt(q, "invalid " + describeByte(static_cast<unsigned char>(*q)) + " " + context);
  }
  Pos tooDeep(Pos q) { return failAt(q, "exceeded maximum nesting depth " + std::to_string(maxDepth)); }

  void typeError(Pos start, std::string what, const char* into, const Where& where) {
    if (type_) return;
    type_ = Error{"cannot read " + what + " into " + into + " " + where.describe() + " at offset " +
                  std::to_string(offset(start))};
  }

  Kind kind(Pos p) const {
    if (p == end_) return Kind::Bad;
    switch (*p) {
      case '{': return Kind::Object;
      case '[': return Kind::Array;
      case '"': return Kind::String;
      case 't': return Kind::True;
      case 'f': return Kind::False;
      case 'n': return Kind::Null;
      case '-': case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9': return Kind::Number;
      default: return Kind::Bad;
    }
  }

  static const char* kindName(Kind k) {
    switch (k) {
      case Kind::Object: return "object";
      case Kind::Array: return "array";
      case Kind::String: return "string";
      case Kind::Number: return "number";
      case Kind::True: case Kind::False: return "boolean";
      default: return "null";
    }
  }

  Pos literal(Pos p, std::string_view word) {
    for (size_t i = 0; i < word.size(); ++i) {
      if (p + i == end_) return eof();
      if (p[i] != word[i]) return unexpected(p + i, ("in literal " + std::string(word)).c_str());
    }
    return p + word.size();
  }

  // The first byte at or after q that is not a decimal digit, or end_.
  Pos digits(Pos q) const {
    while (end_ - q >= 8) {
      const uint64_t v = load8(q);
      // A byte is a digit when it is at least '0' and at most '9' (high bit clear).
      const uint64_t low = v & lows7;
      const uint64_t digit = (low + ones * (0x80 - '0')) & ~(low + ones * (0x7F - '9')) & ~v & highs;
      const uint64_t other = ~digit & highs;
      if (other) return q + firstByte(other);
      q += 8;
    }
    while (q < end_ && *q >= '0' && *q <= '9') ++q;
    return q;
  }

  Pos number(Pos q, bool& isInteger) {
    if (*q == '-') ++q;
    if (q == end_) return eof();
    if (*q == '0') {
      ++q;
    } else if (*q >= '1' && *q <= '9') {
      q = digits(q + 1);
    } else {
      return unexpected(q, "in numeric literal");
    }
    isInteger = true;
    if (q < end_ && *q == '.') {
      isInteger = false;
      ++q;
      if (q == end_ || *q < '0' || *q > '9') return unexpected(q, "after decimal point in numeric literal");
      q = digits(q);
    }
    if (q < end_ && (*q == 'e' || *q == 'E')) {
      isInteger = false;
      ++q;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q == end_ || *q < '0' || *q > '9') return unexpected(q, "in exponent of numeric literal");
      q = digits(q);
    }
    return q;
  }

  // Checks an escape at q (a backslash) and returns its length; 0 after a syntax error.
  size_t escapeLength(Pos q) {
    if (q + 1 == end_) return eof(), 0;
    switch (q[1]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': return 2;
      case 'u':
        for (int i = 2; i < 6; ++i) {
          if (q + i == end_) return eof(), 0;
          if (hexValue(q[i]) < 0) return unexpected(q + i, "in \\u hexadecimal character escape"), 0;
        }
        return 6;
      default: return unexpected(q + 1, "in string escape code"), 0;
    }
  }

  // Skips the string at p (a '"'), checking only its syntax.
  Pos skipString(Pos p) {
    Pos q = p + 1;
    for (;;) {
      q = stringRun(q);
      if (q == end_) return eof();
      if (*q == '"') return q + 1;
      if (*q != '\\') return unexpected(q, "in string literal");
      const size_t n = escapeLength(q);
      if (!n) return nullptr;
      q += n;
    }
  }

  // Reads the string at p (a '"'). Plain text is returned as a view of the input; text that
  // needs decoding is decoded into buf and returned as a view of buf.
  Pos string(Pos p, std::string_view& out, std::string& buf) {
    Pos start = p + 1;
    uint32_t high;
    Pos q = stringRun(start, &high);
    if (q < end_ && *q == '"' && (!high || wellFormed(start, q))) {
      out = std::string_view(start, static_cast<size_t>(q - start));
      return q + 1;
    }
    // Escapes or bytes to replace: decode from the start.
    q = start;
    buf.clear();
    for (;;) {
      Pos run = q;
      while (q < end_ && plainTable[static_cast<unsigned char>(*q)]) ++q;
      buf.append(run, q);
      if (q == end_) return eof();
      const auto c = static_cast<unsigned char>(*q);
      if (c == '"') break;
      if (c == '\\') {
        const size_t n = escapeLength(q);
        if (!n) return nullptr;
        if (q[1] != 'u') {
          static constexpr std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
          buf += to[from.find(q[1])];
          q += 2;
          continue;
        }
        char32_t cp = static_cast<char32_t>(hex4(q + 2));
        q += 6;
        if (cp >= 0xD800 && cp <= 0xDFFF) {
          // A high surrogate followed by an escaped low one is one character; any other
          // surrogate stands alone and becomes U+FFFD. A following escape that does not
          // pair is read on its own.
          const int32_t low = (cp <= 0xDBFF && end_ - q >= 6 && q[0] == '\\' && q[1] == 'u') ? hex4(q + 2) : -1;
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
            q += 6;
          } else {
            cp = utf8::replacement;
          }
        }
        utf8::append(buf, cp);
        continue;
      }
      if (c < 0x20) return unexpected(q, "in string literal");
      const utf8::Rune r =
          utf8::decode(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end_));
      if (r.valid) {
        buf.append(q, r.len);
      } else {
        utf8::append(buf, utf8::replacement);
      }
      q += r.len;
    }
    out = buf;
    return q + 1;
  }

  Pos string(Pos p, std::string& out) {
    std::string_view v;
    p = string(p, v, out);
    if (p && v.data() != out.data()) out.assign(v);
    return p;
  }

  // Skips the value at p with all that it contains, checking its syntax. depth is the
  // nesting depth of the value's container.
  Pos skip(Pos p, size_t depth) {
    stack_.clear();
    auto keyAndColon = [&](Pos q) -> Pos {
      if (q == end_ || *q != '"') return unexpected(q, "looking for beginning of object key string");
      if (!(q = skipString(q))) return nullptr;
      q = ws(q);
      if (q == end_ || *q != ':') return unexpected(q, "after object key");
      return ws(q + 1);
    };
    for (;;) {
      // A value begins at p.
      bool closed = true;
      if (p == end_) return eof();
      switch (*p) {
        case '{':
        case '[': {
          if (depth + stack_.size() + 1 > maxDepth) return tooDeep(p);
          const char open = *p;
          p = ws(p + 1);
          if (p < end_ && *p == (open == '{' ? '}' : ']')) {
            ++p;
            break;
          }
          stack_ += open;
          if (open == '{' && !(p = keyAndColon(p))) return nullptr;
          closed = false;
          break;
        }
        case '"':
          p = skipString(p);
          break;
        case 't':
          p = literal(p, "true");
          break;
        case 'f':
          p = literal(p, "false");
          break;
        case 'n':
          p = literal(p, "null");
          break;
        case '-': case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': {
          bool isInteger;
          p = number(p, isInteger);
          break;
        }
        default:
          return unexpected(p, "looking for beginning of value");
      }
      if (!p) return nullptr;
      if (!closed) continue;
      // After a value: close containers until one continues with another element.
      for (;;) {
        if (stack_.empty()) return p;
        p = ws(p);
        const bool inObject = stack_.back() == '{';
        if (p == end_) return eof();
        if (*p == ',') {
          p = ws(p + 1);
          if (inObject && !(p = keyAndColon(p))) return nullptr;
          break;
        }
        if (*p != (inObject ? '}' : ']')) {
          return unexpected(p, inObject ? "after object key:value pair" : "after array element");
        }
        ++p;
        stack_.pop_back();
      }
    }
  }

  // Calls onKey(key, depth, p) for each member of the object at p; onKey reads the value at
  // p and returns the position after it.
  template <class OnKey>
  Pos object(Pos p, size_t depth, OnKey&& onKey) {
    if (++depth > maxDepth) return tooDeep(p);
    p = ws(p + 1);
    if (p < end_ && *p == '}') return p + 1;
    for (;;) {
      if (p == end_ || *p != '"') return unexpected(p, "looking for beginning of object key string");
      std::string_view key;
      if (end_ - p >= 3 && p[2] == '"' && plainTable[static_cast<unsigned char>(p[1])]) {
        key = std::string_view(p + 1, 1);  // the one-letter keys of file entries and builds
        p += 3;
      } else if (!(p = string(p, key, keyBuf_))) {
        return nullptr;
      }
      p = ws(p);
      if (p == end_ || *p != ':') return unexpected(p, "after object key");
      if (!(p = onKey(key, depth, ws(p + 1)))) return nullptr;
      p = ws(p);
      if (p < end_ && *p == ',') {
        p = ws(p + 1);
        continue;
      }
      if (p < end_ && *p == '}') return p + 1;
      return unexpected(p, "after object key:value pair");
    }
  }

  template <class OnElement>
  Pos array(Pos p, size_t depth, OnElement&& onElement) {
    if (++depth > maxDepth) return tooDeep(p);
    p = ws(p + 1);
    if (p < end_ && *p == ']') return p + 1;
    for (size_t i = 0;; ++i) {
      if (!(p = onElement(i, depth, p))) return nullptr;
      p = ws(p);
      if (p < end_ && *p == ',') {
        p = ws(p + 1);
        continue;
      }
      if (p < end_ && *p == ']') return p + 1;
      return unexpected(p, "after array element");
    }
  }

  // A value of the wrong type: note the error and skip the value.
  Pos mismatch(Pos p, Kind k, const char* into, const Where& where, size_t depth) {
    typeError(p, kindName(k), into, where);
    return skip(p, depth);
  }

  Pos integer(Pos p, int64_t& out, size_t depth, const Where& where) {
    const Kind k = kind(p);
    if (k == Kind::Null) return literal(p, "null");
    if (k == Kind::Bad) return skip(p, depth);
    if (k != Kind::Number) return mismatch(p, k, "integer", where, depth);
    bool isInteger;
    Pos end = number(p, isInteger);
    if (end && (!isInteger || !parseInt64(p, end, out))) {
      std::string text(p, end);
      if (text.size() > 40) text = text.substr(0, 40) + "...";
      typeError(p, "number " + text, "integer", where);
    }
    return end;
  }

  Pos text(Pos p, std::string& out, size_t depth, const Where& where) {
    const Kind k = kind(p);
    if (k == Kind::String) return string(p, out);
    if (k == Kind::Null) return literal(p, "null");
    if (k == Kind::Bad) return skip(p, depth);
    return mismatch(p, k, "text", where, depth);
  }

  Pos fileEntry(Pos p, FileEntry& e, size_t depth, size_t index) {
    return object(p, depth, [&](std::string_view key, size_t d, Pos q) {
      // The keys as the publisher writes them first, then the general match.
      const int field = key.size() != 1 ? fieldIndex(key, {"p", "h", "s"})
                        : key[0] == 'p'  ? 0
                        : key[0] == 'h'  ? 1
                        : key[0] == 's'  ? 2
                                         : fieldIndex(key, {"p", "h", "s"});
      switch (field) {
        case 0: return text(q, e.P, d, {Where::Entry, "p", index});
        case 1: return text(q, e.H, d, {Where::Entry, "h", index});
        case 2: return integer(q, e.S, d, {Where::Entry, "s", index});
        default: {
          const Pos end = skip(q, d);
          if (end != nullptr && key == "d") e.D = readChunkIndexRef(std::string_view(q, static_cast<size_t>(end - q)));
          return end;
        }
      }
    });
  }

  Pos files(Pos p, size_t depth) {
    const Kind k = kind(p);
    if (k == Kind::Null) {
      manifest_.Files.clear();
      checks_.clear();
      return literal(p, "null");
    }
    if (k != Kind::Array) {
      return k == Kind::Bad ? skip(p, depth) : mismatch(p, k, "list", {Where::Top, "files"}, depth);
    }
    manifest_.Files.clear();
    checks_.clear();
    // An entry takes at least 30 bytes of text; reserving for the likely count saves most
    // of the regrowth of a long list.
    const size_t likely = std::min<size_t>(maxFiles + 1, static_cast<size_t>(end_ - p) / 128);
    manifest_.Files.reserve(likely);
    checks_.reserve(likely);
    return array(p, depth, [&](size_t i, size_t d, Pos q) {
      FileEntry& e = manifest_.Files.emplace_back();
      const Kind ek = kind(q);
      if (ek == Kind::Object) {
        q = fileEntry(q, e, d, i);
      } else if (ek == Kind::Null) {
        q = literal(q, "null");
      } else if (ek == Kind::Bad) {
        q = skip(q, d);
      } else {
        q = mismatch(q, ek, "object", {Where::Entry, nullptr, i}, d);
      }
      checks_.push_back(checkEntry(e));
      return q;
    });
  }

  Pos notes(Pos p, size_t depth) {
    const Kind k = kind(p);
    if (k == Kind::Null) {
      manifest_.Notes.clear();
      return literal(p, "null");
    }
    if (k != Kind::Array) {
      return k == Kind::Bad ? skip(p, depth) : mismatch(p, k, "list", {Where::Top, "notes"}, depth);
    }
    manifest_.Notes.clear();
    return array(p, depth, [&](size_t i, size_t d, Pos q) {
      return text(q, manifest_.Notes.emplace_back(), d, {Where::Note, nullptr, i});
    });
  }

  Pos build(Pos p, BinEntry& b, size_t depth, std::string_view key) {
    return object(p, depth, [&](std::string_view field, size_t d, Pos q) {
      switch (fieldIndex(field, {"url", "h", "s"})) {
        case 0: return text(q, b.URL, d, {Where::Build, "url", 0, key});
        case 1: return text(q, b.H, d, {Where::Build, "h", 0, key});
        case 2: return integer(q, b.S, d, {Where::Build, "s", 0, key});
        default: return skip(q, d);
      }
    });
  }

  // A repeated "files" object adds to the builds read so far; a repeated platform key
  // replaces its build.
  Pos builds(Pos p, LauncherInfo& l, size_t depth) {
    const Kind k = kind(p);
    if (k == Kind::Null) {
      l.Files.clear();
      return literal(p, "null");
    }
    if (k != Kind::Object) {
      return k == Kind::Bad ? skip(p, depth) : mismatch(p, k, "object", {Where::Launcher, "files"}, depth);
    }
    return object(p, depth, [&](std::string_view keyView, size_t d, Pos q) {
      std::string key(keyView);
      BinEntry b;
      const Kind bk = kind(q);
      if (bk == Kind::Object) {
        q = build(q, b, d, key);
      } else if (bk == Kind::Null) {
        q = literal(q, "null");
      } else if (bk == Kind::Bad) {
        q = skip(q, d);
      } else {
        q = mismatch(q, bk, "object", {Where::Build, nullptr, 0, key}, d);
      }
      l.Files.insert_or_assign(std::move(key), std::move(b));
      return q;
    });
  }

  // A repeated "launcher" object is read over the section read so far.
  Pos launcher(Pos p, size_t depth) {
    const Kind k = kind(p);
    if (k == Kind::Null) {
      manifest_.Launcher.reset();
      return literal(p, "null");
    }
    if (k != Kind::Object) {
      return k == Kind::Bad ? skip(p, depth) : mismatch(p, k, "object", {Where::Top, "launcher"}, depth);
    }
    if (!manifest_.Launcher) manifest_.Launcher.emplace();
    LauncherInfo& l = *manifest_.Launcher;
    return object(p, depth, [&](std::string_view key, size_t d, Pos q) {
      switch (fieldIndex(key, {"version", "files"})) {
        case 0: return integer(q, l.Version, d, {Where::Launcher, "version"});
        case 1: return builds(q, l, d);
        default: return skip(q, d);
      }
    });
  }

  void readTop(Pos p) {
    p = ws(p);
    if (p == end_) {
      eof();
      return;
    }
    const Kind k = kind(p);
    if (k == Kind::Object) {
      p = object(p, 0, [&](std::string_view key, size_t d, Pos q) {
        switch (fieldIndex(key, {"schema", "version", "name", "date", "notes", "files", "launcher"})) {
          case 0: return integer(q, manifest_.Schema, d, {Where::Top, "schema"});
          case 1: return integer(q, manifest_.Version, d, {Where::Top, "version"});
          case 2: return text(q, manifest_.Name, d, {Where::Top, "name"});
          case 3: return text(q, manifest_.Date, d, {Where::Top, "date"});
          case 4: return notes(q, d);
          case 5: return files(q, d);
          case 6: return launcher(q, d);
          default: return skip(q, d);
        }
      });
    } else if (k == Kind::Null) {
      p = literal(p, "null");  // leaves every field empty
    } else if (k == Kind::Bad) {
      p = skip(p, 0);
    } else {
      p = mismatch(p, k, "object", {Where::Root}, 0);
    }
    if (!p) return;
    p = ws(p);
    if (p != end_) unexpected(p, "after top-level value");
  }
};

}  // namespace

bool keyFoldEquals(std::string_view key, std::string_view field) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const auto* end = p + key.size();
  size_t j = 0;
  while (p < end) {
    if (j == field.size()) return false;
    const char f = field[j++];
    if (*p < 0x80) {
      char c = static_cast<char>(*p++);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != f) return false;
      continue;
    }
    // The only characters outside ASCII whose simple case folding reaches an ASCII letter:
    // LATIN SMALL LETTER LONG S and KELVIN SIGN.
    const utf8::Rune r = utf8::decode(p, end);
    if (!((r.cp == 0x17F && f == 's') || (r.cp == 0x212A && f == 'k'))) return false;
    p += r.len;
  }
  return j == field.size();
}

Result<void> readManifestJson(std::string_view data, Manifest& out, std::vector<EntryCheck>& checks) {
  return Reader(data, out, checks).run();
}

}  // namespace tw
