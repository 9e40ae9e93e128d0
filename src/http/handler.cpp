#include "http/handler.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>
#include <thread>

#include "base/file_util.h"
#include "base/hex.h"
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
    if (c == '\0') return std::nullopt;
    decoded += c;
  }
  return cleanPath(decoded);
}

handler::handler(content& store, updateState& state) : store_(store), state_(state) {}

Answer handler::operator()(const Request& req) const {
  Answer a;
  const std::string_view method = req.method_string();
  const bool head = method == "HEAD";

  std::optional<std::string> path = requestPath(req.target());
  if (!path) {
    setError(a, 400, "400 bad request");
    if (head) a.body.clear();
    return a;
  }

  if (*path == "/__alive") {
    store_.lastAlive.store(static_cast<int64_t>(std::time(nullptr)));
    a.status = 204;
    a.headers.set(http::field::cache_control, "no-store");
    return a;
  }
  if (*path == "/__check") {
    if (state_.trigger) {
      try {
        std::thread(state_.trigger).detach();
      } catch (const std::system_error&) {
        // No thread to spare: the page asks again at its next poll.
      }
    }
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

  if (method != "GET" && !head) {
    setError(a, 405, "method not allowed");
    return a;
  }

  std::string name = *path == "/" ? "index.html" : path->substr(1);
  const bool index = name == "index.html";
  if (index) {
    if (std::shared_ptr<const active> next = store_.exchangePending(nullptr)) {
      store_.storeCur(next);
      state_.promoted(next->m->Version);
    }
  }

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
