/*
 * Turns one request into one Answer: callers outside this machine are refused first, then targets
 * without a usable path; control endpoints are tried next, and what remains is looked up as a game
 * file. Control endpoints read or update the store and the update state. An index request may
 * first switch the store to a new version, and its page goes through the script cache, while other
 * files are served as stored.
 */
#include "app/routes.h"

#include <cerrno>

#include "app/user_key.h"
#include "base/build_info.h"
#include "http/content_responder.h"
#include "http/mime_types.h"
#include "http/request_path.h"
#include "store/content.h"
#include "update/update_state.h"

namespace tw {

namespace http = boost::beast::http;

// Copies of the handler share one page cache through the shared_ptr; PageCache itself cannot be
// copied, because it holds a mutex.
handler::handler(content& store, updateState& state, CopyProof proof, std::string_view script)
    : store_(store), state_(state), proof_(std::move(proof)), pages_(std::make_shared<PageCache>(script)) {}

void handler::answerProof(std::string_view target, Answer& a) const {
  const size_t q = target.find('?');
  const std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // Everything after "c=" must be the challenge, so a further parameter such as "&x=1" gives 400.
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

// Control endpoints come before the method check, so a POST to /__gone is answered while a POST to
// / gives 405.
Answer handler::operator()(const Request& req) const {
  Answer a;
  const std::string_view method = req.method_string();
  const bool head = method == "HEAD";
  if (!fromThisMachine(req)) {
    setError(a, 403, "403 forbidden");
  } else if (std::optional<std::string> path = requestPath(req.target()); !path) {
    setError(a, 400, "400 bad request");
  } else if (answerControl(*path, req.target(), a)) {
    // answered whatever the method
  } else if (method != "GET" && !head) {
    setError(a, 405, "method not allowed");
  } else {
    serveGameFile(req, *path, a);
  }
  // HEAD runs the same steps as GET, side effects included, and loses only the body here.
  if (head) a.body.clear();
  return a;
}

// True means the path was a control endpoint, even if the answer is an error: a malformed /__proof
// request gives 400 and is not then looked up as a game file. False leaves the answer untouched.
bool handler::answerControl(const std::string& path, std::string_view target, Answer& a) const {
  if (path == "/__alive") {
    store_.lastAlive.store(livenessSeconds());
    a.status = 204;
    a.headers.set(http::field::cache_control, "no-store");
  } else if (path == "/__gone") {
    // The page is going away (closed, reloaded or left): the window step ends the game unless a
    // page pings soon after.
    store_.lastGone.store(livenessSeconds());
    a.status = 204;
    a.headers.set(http::field::cache_control, "no-store");
  } else if (path == "/__check") {
    state_.startCheck();
    a.status = 204;
  } else if (path == "/__update") {
    a.status = 200;
    a.headers.set(http::field::content_type, "application/json");
    a.headers.set(http::field::cache_control, "no-store");
    a.setText(toJson(state_.snapshot()));
  } else if (path == "/__tamblewick") {
    a.status = 200;
    a.headers.set(http::field::content_type, "text/plain; charset=utf-8");
    // The terminating null is left out, because the probe accepts only a body of exactly the
    // identity's length.
    a.setText(std::string(build::identity, sizeof(build::identity) - 1));
  } else if (path == proofPath) {
    answerProof(target, a);
  } else {
    return false;
  }
  return true;
}

void handler::serveGameFile(const Request& req, const std::string& path, Answer& a) const {
  const std::string name = path == "/" ? "index.html" : path.substr(1);
  const bool index = name == "index.html";
  // Promotion must precede loadCur, so that this request already serves the promoted version.
  if (index) store_.promote([this](const active& next) { state_.promoted(next.m->Version); });

  // Holding the set keeps it alive for the whole call, so the opened file and its entry come from
  // the same version even if another request promotes meanwhile.
  std::shared_ptr<const active> set = store_.loadCur();
  std::optional<OpenFile> file = store_.open(*set, name);
  if (!file) {
    // errno still has to be the one left by open, so no other call may come in between.
    if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
      // Out of descriptors or memory for a moment: the file exists as far as anyone knows.
      setError(a, 503, "503 service unavailable");
      a.headers.set(http::field::retry_after, "1");
      return;
    }
    setError(a, 404, "404 page not found");
    return;
  }
  const FileEntry& entry = set->byPath.at(name);

  std::string_view type = mimeTypes(extensionOf(name));
  if (!type.empty()) a.headers.set(http::field::content_type, type);
  a.headers.set(http::field::cache_control, "no-cache");
  a.headers.set("X-Content-Type-Options", "nosniff");

  auto src = std::make_shared<const Source>(std::move(*file));
  if (!index) {
    a.headers.set(http::field::etag, "\"" + entry.H + "\"");
    serveContent(req, name, std::move(src), a);
    return;
  }
  std::string page;
  // One byte more than the recorded size is requested to notice a file that has grown: for a size
  // of 100, both 99 and 101 bytes give 500. This must come before the cache, which would keep a
  // wrong page under the right hash.
  if (entry.S < 0 || !src->readPrefix(static_cast<size_t>(entry.S) + 1, page) ||
      page.size() != static_cast<size_t>(entry.S)) {
    setError(a, 500, "read error");
    return;
  }
  std::shared_ptr<const std::string> withScript = pages_->indexWithScript(page, entry.H);
  store_.pageRequests.fetch_add(1);  // a browser shows the game: the window step watches this
  a.headers.set(http::field::etag, pages_->tag(entry.H));
  // The Source shares ownership of the buffer, so it stays valid when the cache moves on to
  // another page.
  serveContent(req, name, std::make_shared<const Source>(std::move(withScript)), a);
}

}  // namespace tw
