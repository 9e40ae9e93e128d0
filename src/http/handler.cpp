#include "http/handler.h"

#include <unistd.h>

#include <cerrno>

#include "base/file_util.h"
#include "base/hex.h"
#include "base/user_key.h"
#include "build_config.h"
#include "http/content_responder.h"
#include "http/mime_types.h"
#include "store/content.h"
#include "store/update_state.h"

namespace tw {

namespace http = boost::beast::http;

namespace {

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
    if (port.size() < 2 || port.size() > 6 || port.front() != ':') return false;
    for (char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return name == "127.0.0.1" || name == "[::1]" || equalsNoCase(name, "localhost");
}

// Whether the request may reach the endpoints and the game: every Host it names (the Host
// fields and the authority of an absolute target) is the loopback address, and no browser
// marks it as sent by a page of another site. A request that names no host at all comes from
// a program other than a browser and is let through. This keeps web pages out: a page of
// another site is marked as such, and a page reached through a name of its own that resolves
// to this machine (DNS rebinding) sends that name as its Host.
bool fromThisMachine(const Request& req) {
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

// Reads at most `limit` bytes from the start of the file.
bool readPrefix(int fd, size_t limit, std::string& out) {
  out.resize(limit);
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::pread(fd, out.data() + got, limit - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return true;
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
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    }
    // A zero byte stays: it makes a name that no manifest can hold, so the file is not found.
    decoded += c;
  }
  return cleanPath(decoded);
}

handler::handler(content& store, updateState& state, CopyProof proof)
    : store_(store), state_(state), proof_(std::move(proof)) {}

void handler::answerProof(std::string_view target, Answer& a) const {
  const size_t q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  if (!query.starts_with("c=") || !isLowerHex(query.substr(2), challengeDigits)) {
    setError(a, 400, "400 bad request");
    return;
  }
  const Result<std::string>* key = proof_.key != nullptr ? &proof_.key->get() : nullptr;
  if (key == nullptr || !*key) {
    setError(a, 503, "no proof");
    return;
  }
  a.status = 200;
  a.headers.set(http::field::content_type, "text/plain; charset=utf-8");
  a.headers.set(http::field::cache_control, "no-store");
  a.setText(proofAnswer(**key, proof_.port, proof_.token, query.substr(2)));
}

Answer handler::operator()(const Request& req) const {
  Answer a;
  const std::string_view method = req.method_string();
  const bool head = method == "HEAD";

  if (!fromThisMachine(req)) {
    setError(a, 403, "403 forbidden");
    if (head) a.body.clear();
    return a;
  }

  std::optional<std::string> path = requestPath(req.target());
  if (!path) {
    setError(a, 400, "400 bad request");
    if (head) a.body.clear();
    return a;
  }

  if (*path == "/__alive") {
    store_.lastAlive.store(livenessSeconds());
    a.status = 204;
    a.headers.set(http::field::cache_control, "no-store");
    return a;
  }
  // The page is going away (closed, reloaded or left): the window step ends the game unless a
  // page pings soon after.
  if (*path == "/__gone") {
    store_.lastGone.store(livenessSeconds());
    a.status = 204;
    a.headers.set(http::field::cache_control, "no-store");
    return a;
  }
  if (*path == "/__check") {
    state_.startCheck();
    a.status = 204;
    return a;
  }
  if (*path == "/__update") {
    a.status = 200;
    a.headers.set(http::field::content_type, "application/json");
    a.headers.set(http::field::cache_control, "no-store");
    a.setText(toJson(state_.snapshot()));
    if (head) a.body.clear();
    return a;
  }
  if (*path == "/__tamblewick") {
    a.status = 200;
    a.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    a.setText(std::string(build::identity, sizeof(build::identity) - 1));
    if (head) a.body.clear();
    return a;
  }
  if (*path == proofPath) {
    answerProof(req.target(), a);
    if (head) a.body.clear();
    return a;
  }

  if (method != "GET" && !head) {
    setError(a, 405, "method not allowed");
    return a;
  }

  std::string name = *path == "/" ? "index.html" : path->substr(1);
  const bool index = name == "index.html";
  if (index) store_.promote([this](const active& next) { state_.promoted(next.m->Version); });

  std::shared_ptr<const active> set = store_.loadCur();
  std::optional<OpenFile> file = store_.open(*set, name);
  if (!file) {
    setError(a, 404, "404 page not found");
    if (head) a.body.clear();
    return a;
  }
  const FileEntry& entry = set->byPath.at(name);

  std::string_view type = mimeTypes(extensionOf(name));
  if (!type.empty()) a.headers.set(http::field::content_type, type);
  a.headers.set(http::field::cache_control, "no-cache");
  a.headers.set("X-Content-Type-Options", "nosniff");

  if (index) {
    std::string page;
    if (entry.S < 0 || !readPrefix(file->fd.get(), static_cast<size_t>(entry.S) + 1, page) ||
        page.size() != static_cast<size_t>(entry.S)) {
      setError(a, 500, "read error");
      if (head) a.body.clear();
      return a;
    }
    std::shared_ptr<const std::string> withScript = store_.indexWithScript(page, entry.H);
    a.headers.set(http::field::etag, "\"" + entry.H + "-i\"");
    serveContent(req, name, std::make_shared<const Source>(std::move(withScript)), a);
    return a;
  }

  a.headers.set(http::field::etag, "\"" + entry.H + "\"");
  auto src = std::make_shared<const Source>(std::move(*file));
  serveContent(req, name, std::move(src), a);
  return a;
}

}  // namespace tw
