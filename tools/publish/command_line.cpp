/*
 * Turns the tool's arguments into operands and (long name, value) pairs, driven by the caller's
 * table of options. parseArgs checks only the form; repeated options are all kept, and values stay
 * text that a caller can pass to parseDecimal.
 */
#include "tools/publish/command_line.h"

#include <charconv>

namespace tw {

std::optional<int64_t> parseDecimal(std::string_view text) {
  int64_t v = 0;
  if (text.empty() || text.front() == '+') return std::nullopt;
  // from_chars skips no spaces and stops at the first character that does not belong, so "1.0"
  // ends after the "1" and fails the end test; overflow comes back in ec.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Result<ParsedArgs> parseArgs(const std::vector<std::string>& args, const std::vector<OptionDef>& defs) {
  ParsedArgs out;
  bool optionsDone = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (optionsDone || a.size() < 2 || a[0] != '-') {
      out.operands.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
      continue;
    }
    const OptionDef* def = nullptr;
    std::optional<std::string> inlineValue;
    std::string shown;
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      size_t eq = body.find('=');
      std::string_view name = body.substr(0, eq);
      // The first "=" splits, so "--output=a=b" has the value "a=b", and "--output=" gives an
      // empty value, which still counts as given.
      if (eq != std::string_view::npos) inlineValue = std::string(body.substr(eq + 1));
      shown = "--" + std::string(name);
      if (name == "help") {
        out.help = true;
        continue;
      }
      for (const auto& s : defs) {
        if (s.name == name) def = &s;
      }
    } else {
      shown = a.substr(0, 2);
      if (a[1] == 'h' && a.size() == 2) {
        out.help = true;
        continue;
      }
      for (const auto& s : defs) {
        if (s.shortName != 0 && s.shortName == a[1]) def = &s;
      }
      if (def && a.size() > 2) {
        // Short flags cannot be bundled: text after a letter is a value, and this option takes
        // none.
        if (!def->takesValue) return Error{"unknown option " + a};
        inlineValue = a.substr(2);
      }
    }
    if (def == nullptr) return Error{"unknown option " + shown};
    if (!def->takesValue) {
      if (inlineValue) return Error{"option " + shown + " takes no value"};
      out.options.emplace_back(std::string(def->name), "");
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= args.size()) return Error{"option " + shown + " needs a value"};
      // The next argument is taken whatever it looks like, even "--" or another option; the
      // increment keeps the loop from reading it again.
      inlineValue = args[++i];
    }
    out.options.emplace_back(std::string(def->name), std::move(*inlineValue));
  }
  return out;
}

}  // namespace tw
