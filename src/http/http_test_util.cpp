/*
 * Sets up a temporary game on disk, puts the server in front of it and talks to it over plain
 * sockets. newWorld writes the files and joins manifest, store, state and handler; serveWorld
 * opens a listening socket and passes the handler to httpServer; a Client sends raw bytes and
 * parses what comes back into a Reply. Bytes received past one answer stay in the Client's buffer
 * for the next, so answers must be read in the order of their requests.
 */
#include "http/http_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "base/file_util.h"
#include "base/sha256.h"

namespace tw::testing {

namespace fs = std::filesystem;

std::shared_ptr<const Manifest> manifestOf(int64_t version, const std::map<std::string, std::string>& files) {
  auto m = std::make_shared<Manifest>();
  m->Schema = 1;
  m->Version = version;
  m->Name = "v" + std::to_string(version);
  for (const auto& [path, data] : files) {
    m->Files.push_back(FileEntry{path, sha256Hex(data), static_cast<int64_t>(data.size())});
  }
  return m;
}

// The handler is built from the store and the state, so it comes last. World's members are
// destroyed in reverse order of declaration, so the handler also goes before both.
std::shared_ptr<World> newWorld(const std::map<std::string, std::string>& files) {
  auto w = std::make_shared<World>();
  w->gameDir = w->dir.path() + "/game";
  w->dataDir = w->dir.path() + "/data";
  fs::create_directories(w->gameDir);
  fs::create_directories(w->dataDir);
  w->files = files;
  for (const auto& [path, data] : files) writeFile(w->gameDir + "/" + path, data);
  w->baseM = manifestOf(3, files);
  w->store = newContent(w->dataDir, DirView(w->gameDir), w->baseM, "");
  w->state = std::make_unique<updateState>(w->baseM->Version);
  w->h = std::make_unique<handler>(*w->store, *w->state);
  return w;
}

std::shared_ptr<const active> World::stageSet(int64_t version, const std::map<std::string, std::string>& setFiles) {
  for (const auto& [path, data] : setFiles) {
    auto base = files.find(path);
    if (base != files.end() && base->second == data) continue;  // served from the baseline
    // Only new or changed bytes become blobs, stored by their hash, so equal contents share one
    // path. The manifest below still lists every file of the set.
    writeFile(store->blobPath(sha256Hex(data)), data);
  }
  return newActive(manifestOf(version, setFiles));
}

Served::~Served() {
  // stop() joins the accept loop, which polls listenFd. Closing the descriptor first would leave
  // the loop polling a closed or reused number.
  if (server) server->stop();
  if (listenFd >= 0) ::close(listenFd);
}

std::unique_ptr<Served> serveWorld(std::shared_ptr<World> world, Handler wrap) {
  auto s = std::make_unique<Served>();
  s->world = world;
  s->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(s->listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s->listenFd, 128) != 0) {
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s->listenFd, reinterpret_cast<sockaddr*>(&addr), &len);
  s->port = ntohs(addr.sin_port);
  // Connection threads are detached and stop() does not join them, so a `wrap` that uses the world
  // must hold its own shared_ptr to it.
  Handler h = wrap ? std::move(wrap) : Handler([world](const Request& req) { return (*world->h)(req); });
  auto started = httpServer::start(s->listenFd, std::move(h));
  if (!started) throw std::runtime_error(started.error().text);
  s->server = std::move(*started);
  return s;
}

namespace {

std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

bool Reply::has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return true;
  }
  return false;
}

std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return {};
}

Client::Client(int port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

Client::~Client() { close(); }

void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Client::send(const std::string& raw) {
  size_t off = 0;
  while (off < raw.size()) {
    // One call may take only part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer a
    // failed call instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

Reply Client::read(bool head) {
  Reply r;
  auto fill = [&]() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return r;
  }
  std::string head_ = buf_.substr(0, end);
  buf_.erase(0, end + 4);
  size_t eol = head_.find("\r\n");
  r.statusLine = head_.substr(0, eol);
  // "HTTP/1.1 200 OK" has its code at offset 9, so 12 characters are the least that hold three
  // digits; a shorter line leaves status 0.
  if (r.statusLine.size() >= 12) r.status = std::atoi(r.statusLine.c_str() + 9);
  size_t pos = eol == std::string::npos ? head_.size() : eol + 2;
  while (pos < head_.size()) {
    size_t next = head_.find("\r\n", pos);
    if (next == std::string::npos) next = head_.size();
    std::string line = head_.substr(pos, next - pos);
    size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    pos = next + 2;
  }
  // These answers carry no body, whatever Content-Length says. A 100 Continue comes back as a
  // Reply of its own, so the final answer takes another read.
  if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) {
    r.ok = true;
    return r;
  }
  if (r.has("Content-Length")) {
    size_t want = std::stoull(r.header("Content-Length"));
    while (buf_.size() < want) {
      if (!fill()) return r;
    }
    r.body = buf_.substr(0, want);
    buf_.erase(0, want);
    r.ok = true;
    return r;
  }
  // Without a length the body runs to the end of the connection, so this waits until the server
  // closes.
  while (fill()) {
  }
  r.body = std::move(buf_);
  buf_.clear();
  r.ok = true;
  return r;
}

Reply Client::get(const std::string& target, const std::string& extra, const std::string& method) {
  // The last CRLF is the blank line that ends the head, so each line in `extra` must bring its own
  // CRLF.
  return request(method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n", method == "HEAD");
}

bool Client::closedByPeer() {
  if (!buf_.empty()) return false;
  char c;
  // Waits for a byte or the end of the stream. A byte that arrives is dropped, so no answer can be
  // read properly after a false result from here.
  ssize_t n = ::recv(fd_, &c, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::map<std::string, std::string> sampleGame() {
  // The explicit length of 16 keeps the zero bytes, at which a plain literal would end.
  std::string png("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
  png += std::string(40, '\x01');
  std::string mp3;
  // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. The result has no MPEG
  // header, so only the extension marks it as audio.
  for (int i = 0; i < 1000; ++i) mp3 += static_cast<char>(i * 7);
  std::string bin("\x00\x01\x02\x03\xfe\xff", 6);
  return {
      {"index.html", "<html><body><p>game</p></body></html>\n"},
      {"Index.html", "<p>capital</p>\n"},
      {"game.js", "console.log('hi');\n"},
      {"img/Logo.PNG", png},
      {"notes.txt", "some notes\n"},
      {"readme", "plain words without an extension\n"},
      {"page.xyz", "<!DOCTYPE html><title>x</title>\n"},
      {"blob.dat", bin},
      {"sfx/hit.mp3", mp3},
      {"empty.json", ""},
      {"__TAMBLEWICK", "a game file named like an endpoint\n"},
      {"dir/a b.txt", "spaced\n"},
  };
}

}  // namespace tw::testing
