/*
 * Turns arguments into an Options value, driven by one table of names, kinds and help lines.
 * parseCommandLine drops serial-number arguments, then walks the rest from left to right,
 * splitting off each name, finding its row and handing the value to Parser::set to convert and
 * store. The first error ends the walk with a message, the usage text and status 2; options stored
 * before it stay in the result. The usage text comes from the same table.
 */
#include "app/command_line.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <string_view>

#include "manifest/manifest.h"

namespace tw {

namespace {

enum class Kind { boolean, integer, text };

// A new row also needs its field named in Parser::set: the conditionals there send a boolean name
// they don't test for to version, a text one to updateBase, and integers always go to port.
struct OptionDef {
  const char* name;
  Kind kind;
  const char* help;
};

// In registration order; the usage text sorts them by name.
constexpr OptionDef options[] = {
    {"serve-only", Kind::boolean, "serve the game and print the URL, open no window"},
    {"port", Kind::integer, "port of the local server"},
    {"game-root", Kind::text, "folder holding game/ and baseline.json (builds that do not embed the game)"},
    {"data-dir", Kind::text, "folder for the saves, the browser profile and the downloaded updates"},
    {"update-base", Kind::text, "update server(s), comma separated (default: the ones compiled in)"},
    {"no-update", Kind::boolean, "never look for an update"},
    {"version", Kind::boolean, "print the launcher version"},
};

const OptionDef* findOption(const std::string& name) {
  for (const auto& s : options)
    if (name == s.name) return &s;
  return nullptr;
}

bool parseBool(const std::string& s, bool& out) {
  static const char* const yes[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* const no[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* y : yes)
    if (s == y) return out = true, true;
  for (const char* n : no)
    if (s == n) return out = false, true;
  return false;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoresOk(std::string_view s) {
  // Traced: "0x_1f" passes because the prefix counts as a digit; "1__0" fails at its second
  // underscore and "_10" at its first, where no digit precedes it.
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // Catches a trailing underscore, as in "10_".
  return saw != '_';
}

struct Parser {
  ParsedCommandLine result;
  std::string program;

  void failWith(const std::string& message) {
    result.stderrText = message + "\n" + usageText(program);
    result.exitStatus = 2;
  }

  // False means failWith has already filled the result, so the caller must return it at once.
  bool set(const OptionDef& def, const std::string& value) {
    Options& o = result.options;
    std::string name = def.name;
    switch (def.kind) {
      case Kind::boolean: {
        bool v = false;
        if (!parseBool(value, v)) {
          failWith("invalid boolean value " + quote(value) + " for -" + name + ": parse error");
          return false;
        }
        (name == "serve-only" ? o.serveOnly : name == "no-update" ? o.noUpdate : o.version) = v;
        return true;
      }
      case Kind::integer: {
        std::string error;
        // parseInteger writes the port only on success. No port range applies here: 0 and -5 are
        // both stored.
        if (!parseInteger(value, o.port, error)) {
          failWith("invalid value " + quote(value) + " for flag -" + name + ": " + error);
          return false;
        }
        return true;
      }
      case Kind::text:
        (name == "game-root" ? o.gameRoot : name == "data-dir" ? o.dataDir : o.updateBase) = value;
        return true;
    }
    return false;
  }
};

bool allDigits(std::string_view s) {
  // all_of holds for an empty range, so emptiness is tested apart; without that, "-psn_0_" and
  // "-psn__1" would count as serial numbers.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool isProcessSerialNumber(const std::string& arg) {
  constexpr std::string_view prefix = "-psn_";
  if (arg.rfind(prefix, 0) != 0) return false;
  const std::string_view rest = std::string_view(arg).substr(prefix.size());
  const size_t sep = rest.find('_');
  return sep != std::string_view::npos && allDigits(rest.substr(0, sep)) && allDigits(rest.substr(sep + 1));
}

// Builds the magnitude unsigned and applies the sign last, so that INT64_MIN, whose magnitude
// doesn't fit a positive int64_t, can be read. `out` is written only on success.
bool parseInteger(const std::string& text, int64_t& out, std::string& error) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return error = "parse error", false;
  const std::string_view digitsWithPrefix = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix letter. A bare "0x" falls through to octal,
    // where x stands for 33 and is refused.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8, s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16, s.remove_prefix(2);
    } else {
      // "0" leaves nothing more to read and gives 0; "08" fails because 8 is no octal digit.
      base = 8, s.remove_prefix(1);
    }
  }
  const uint64_t maxMagnitude = uint64_t{1} << 63;  // |INT64_MIN|
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return error = "parse error", false;
    }
    if (d >= base) return error = "parse error", false;
    // Tested before multiplying, since the product could wrap: after sixteen f digits n is the
    // uint64_t maximum, and a seventeenth stops here.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / base) return error = "value out of range", false;
    n = n * base + d;
  }
  if (underscores && !underscoresOk(digitsWithPrefix)) return error = "parse error", false;
  if (!negative && n >= maxMagnitude) return error = "value out of range", false;
  if (negative && n > maxMagnitude) return error = "value out of range", false;
  // Unsigned subtraction wraps without undefined behaviour: for a magnitude of 2^63, 0 - n is 2^63
  // again, which converts to INT64_MIN.
  out = negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
  return true;
}

std::string usageText(const std::string& program) {
  std::vector<const OptionDef*> sorted;
  for (const auto& s : options) sorted.push_back(&s);
  // string_view compares the characters; two bare const char* would compare addresses.
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionDef* a, const OptionDef* b) { return std::string_view(a->name) < b->name; });
  std::string out = "Usage of " + program + ":\n";
  for (const OptionDef* s : sorted) {
    out += "  -";
    out += s->name;
    if (s->kind == Kind::integer) out += " int";
    if (s->kind == Kind::text) out += " string";
    out += "\n    \t";
    out += s->help;
    if (s->kind == Kind::integer) out += " (default " + std::to_string(build::defaultPort) + ")";
    out += "\n";
  }
  return out;
}

ParsedCommandLine parseCommandLine(const std::string& program, const std::vector<std::string>& given) {
  std::vector<std::string> args;
  // Filtering comes first so that a serial number standing between an option and its value isn't
  // taken as the value.
  std::copy_if(given.begin(), given.end(), std::back_inserter(args),
               [](const std::string& a) { return !isProcessSerialNumber(a); });
  Parser p;
  p.program = program;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      p.failWith("bad flag syntax: " + arg);
      return p.result;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Cuts at the first "=" only: "-data-dir=a=b" gives a=b.
    if (size_t eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    const OptionDef* def = findOption(name);
    if (def == nullptr) {
      if (name == "help" || name == "h") {
        p.result.stderrText = usageText(program);
        p.result.exitStatus = 0;
        return p.result;
      }
      p.failWith("flag provided but not defined: -" + name);
      return p.result;
    }
    if (def->kind == Kind::boolean) {
      // A boolean never takes the next argument: "-serve-only false" sets it to true, then parsing
      // stops at "false".
      if (!p.set(*def, hasValue ? value : "true")) return p.result;
      continue;
    }
    if (!hasValue && i < args.size()) {
      // Taken whatever it looks like, so "-port -5" gives -5 and "-game-root -x" the folder -x.
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) {
      p.failWith("flag needs an argument: -" + name);
      return p.result;
    }
    if (!p.set(*def, value)) return p.result;
  }
  return p.result;
}

}  // namespace tw
