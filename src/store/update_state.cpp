#include "store/update_state.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

namespace tw {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

void escapeU(std::string& out, unsigned c) {
  out += "\\u";
  out += hexDigits[(c >> 12) & 15];
  out += hexDigits[(c >> 8) & 15];
  out += hexDigits[(c >> 4) & 15];
  out += hexDigits[c & 15];
}

// Length of the well-formed UTF-8 sequence at s[i] (2 to 4), or 0 when none begins there.
size_t utf8Len(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b = at(i);
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

void writeString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&': escapeU(out, c); break;
        default:
          if (c < 0x20) {
            escapeU(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = utf8Len(s, i);
    if (n == 0) {
      escapeU(out, 0xFFFD);  // one replacement per byte that begins no well-formed sequence
      ++i;
      continue;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      escapeU(out, 0x2028 | (static_cast<unsigned char>(s[i + 2]) & 1));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

void writeInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The shortest text that reads back as the same double: plain for 0 and for magnitudes from
// 1e-6 up to 1e21, otherwise with an exponent that has no leading zeros ("1e-7", "1e+21").
void writeFloat(std::string& out, double v) {
  if (!std::isfinite(v)) v = 0;  // JSON has no form for these; a fraction never is one
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  if (!sci) {
    out += text;
    return;
  }
  size_t e = text.find('e');
  out += text.substr(0, e + 2);  // digits, "e" and the sign
  std::string_view exp = text.substr(e + 2);
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

void writeBool(std::string& out, bool b) { out += b ? "true" : "false"; }

}  // namespace

std::string toJson(const updateSnapshot& s) {
  std::string out;
  out.reserve(256);
  out += "{\"state\":";
  writeString(out, s.State);
  if (!s.Error.empty()) {
    out += ",\"error\":";
    writeString(out, s.Error);
  }
  out += ",\"currentVersion\":";
  writeInt(out, s.CurrentVersion);
  out += ",\"contentReady\":";
  writeBool(out, s.ContentReady);
  out += ",\"contentVersion\":";
  writeInt(out, s.ContentVersion);
  if (!s.ContentName.empty()) {
    out += ",\"contentName\":";
    writeString(out, s.ContentName);
  }
  if (!s.Notes.empty()) {
    out += ",\"notes\":[";
    for (size_t i = 0; i < s.Notes.size(); ++i) {
      if (i) out += ',';
      writeString(out, s.Notes[i]);
    }
    out += ']';
  }
  out += ",\"launcherReady\":";
  writeBool(out, s.LauncherReady);
  out += ",\"launcherVersion\":";
  writeInt(out, s.LauncherVersion);
  out += ",\"progress\":";
  writeFloat(out, s.Progress);
  out += ",\"checked\":";
  writeInt(out, s.Checked);
  out += "}\n";
  return out;
}

updateState::updateState(int64_t currentVersion) {
  rec_.State = "idle";
  rec_.CurrentVersion = currentVersion;
}

updateSnapshot updateState::snapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return rec_;  // a deep copy: the strings and the notes list are copied
}

void updateState::set(const std::function<void(updateSnapshot&)>& change) {
  std::lock_guard<std::mutex> lock(mu);
  change(rec_);
}

void updateState::promoted(int64_t version) {
  set([version](updateSnapshot& r) {
    r.CurrentVersion = version;
    r.ContentReady = false;
  });
}

void updateState::startCheck() {
  if (!trigger || triggerRunning_.exchange(true)) return;
  try {
    std::thread([this] {
      trigger();
      triggerRunning_.store(false);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the page asks again at its next poll.
    triggerRunning_.store(false);
  }
}

}  // namespace tw
