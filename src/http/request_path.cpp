/*
 * Turns a request target into a cleaned absolute path, and decides from the Host fields, the
 * target's authority and Sec-Fetch-Site whether a request may be served as local. The two
 * functions are independent: neither calls the other, and requestPath ignores the host of an
 * absolute target, so a caller that cares about it must ask fromThisMachine as well.
 */
#include "http/request_path.h"

#include "base/file_util.h"
#include "base/hex.h"

namespace tw {

namespace http = boost::beast::http;

namespace {

// Only `s` is folded, so `prefix` must be lowercase.
bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && startsWithNoCase(a, b);
}

// Whether a Host value names this machine's loopback address: "127.0.0.1", "[::1]" or
// "localhost" (in any case), each with or without a port.
bool loopbackHost(std::string_view host) {
  std::string_view name = host, port;
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    name = host.substr(0, close + 1);
    port = host.substr(close + 1);
  } else if (size_t colon = host.find(':'); colon != std::string_view::npos) {
    name = host.substr(0, colon);
    port = host.substr(colon);
  }
  if (!port.empty()) {
    // `port` still has its colon, so 2 to 6 characters mean one to five digits; "localhost:" is
    // refused.
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return name == "127.0.0.1" || name == "[::1]" || equalsNoCase(name, "localhost");
}

}  // namespace

std::optional<std::string> requestPath(std::string_view target) {
  std::string_view raw;
  if (target == "*") {
    raw = target;
  } else if (!target.empty() && target.front() == '/') {
    raw = target;
  } else if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
    std::string_view rest = target.substr(target.find("//") + 2);
    size_t slash = rest.find_first_of("/?");
    raw = slash == std::string_view::npos || rest[slash] == '?' ? std::string_view("/") : rest.substr(slash);
  } else {
    return std::nullopt;
  }
  // The query is cut before decoding, so an escaped "%3F" stays part of the path.
  raw = raw.substr(0, raw.find('?'));

  std::string decoded = "/";
  decoded.reserve(raw.size() + 1);
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      if (i + 2 >= raw.size()) return std::nullopt;
      int hi = hexValue(raw[i + 1]);
      int lo = hexValue(raw[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // "%2F" gives 2 * 16 + 15 = 47, a slash.
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A zero byte stays: it makes a name that no manifest can hold, so the file is not found.
    decoded += c;
  }
  // Cleaning follows decoding, so dots and slashes written as escapes are treated like plain ones.
  return cleanPath(decoded);
}

bool fromThisMachine(const Request& req) {
  // The loop visits every field, so one foreign Host among several is enough to refuse.
  for (const auto& f : req) {
    if (f.name() == http::field::host) {
      if (!f.value().empty() && !loopbackHost(f.value())) return false;
    } else if (equalsNoCase(f.name_string(), "sec-fetch-site")) {
      if (equalsNoCase(f.value(), "cross-site")) return false;
    }
  }
  std::string_view target = req.target();
  if (startsWithNoCase(target, "http://") || startsWithNoCase(target, "https://")) {
    std::string_view rest = target.substr(target.find("//") + 2);
    if (!loopbackHost(rest.substr(0, rest.find_first_of("/?")))) return false;
  }
  return true;
}

}  // namespace tw
