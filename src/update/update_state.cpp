#include "update/update_state.h"

#include <charconv>
#include <cmath>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>

#include "base/json_string.h"

namespace tw {

namespace {

void writeString(std::string& out, std::string_view s) { appendJsonString(out, s, JsonEscapes::htmlSafe); }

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

std::string_view stateText(UpdatePhase phase) {
  switch (phase) {
    case UpdatePhase::idle: return "idle";
    case UpdatePhase::checking: return "checking";
    case UpdatePhase::downloading: return "downloading";
    case UpdatePhase::uptodate: return "uptodate";
    case UpdatePhase::error: return "error";
  }
  return "error";  // not reached: the switch names every phase
}

std::ostream& operator<<(std::ostream& out, UpdatePhase phase) { return out << stateText(phase); }

std::string toJson(const updateSnapshot& s) {
  std::string out;
  out.reserve(256);
  out += "{\"state\":";
  writeString(out, stateText(s.State));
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
  rec_.State = UpdatePhase::idle;
  rec_.CurrentVersion = currentVersion;
}

updateSnapshot updateState::snapshot() const {
  std::lock_guard<std::mutex> lock(mu);
  return rec_;  // a deep copy: the strings and the notes list are copied
}

void updateState::set(const std::function<void(updateSnapshot&)>& change) {
  if (!observer) {
    std::lock_guard<std::mutex> lock(mu);
    change(rec_);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    const UpdatePhase state = rec_.State;
    const std::string error = rec_.Error;
    const int64_t current = rec_.CurrentVersion;
    const bool contentReady = rec_.ContentReady, launcherReady = rec_.LauncherReady;
    change(rec_);
    if (rec_.State == state && rec_.Error == error && rec_.CurrentVersion == current &&
        rec_.ContentReady == contentReady && rec_.LauncherReady == launcherReady)
      return;
    told_.push_back(rec_);
  }
  tellObserver();
}

void updateState::tellObserver() {
  // Whoever holds observerMu_ takes every record queued so far, so the observer sees them in
  // the order in which they were made, whichever thread tells it.
  std::lock_guard<std::mutex> telling(observerMu_);
  std::vector<updateSnapshot> records;
  {
    std::lock_guard<std::mutex> lock(mu);
    records.swap(told_);
  }
  for (const auto& r : records) observer(r);
}

void updateState::promoted(int64_t version) {
  set([version](updateSnapshot& r) {
    r.CurrentVersion = version;
    r.ContentReady = false;
  });
}

void updateState::startCheck() {
  if (!trigger) return;
  const auto now = std::chrono::steady_clock::now();
  {
    // A check under way (the scheduled one, say) would make the new one return at once.
    std::lock_guard<std::mutex> lock(mu);
    if (rec_.State == UpdatePhase::checking || rec_.State == UpdatePhase::downloading) return;
    if (lastStart_ && now - *lastStart_ < checkSpacing) return;
    if (triggerRunning_.exchange(true)) return;
    lastStart_ = now;
  }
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
