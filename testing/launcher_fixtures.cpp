/*
 * Lays out a baseline game and an isolated environment, starts a launcher there and reads back
 * what it prints, logs and answers. Serving starts the child and blocks on its first output line;
 * url() and port() are derived from that line, so nothing can be requested before it has come. The
 * status helpers turn one HTTP answer into a record, and statusAfterCheck repeats that until a
 * check has ended.
 */
#include "testing/launcher_fixtures.h"

#include <signal.h>

#include <filesystem>
#include <stdexcept>

#include "base/sha256.h"
#include "testing/json.h"
#include "testing/loopback.h"
#include "testing/wait.h"

namespace tw::testing {

const std::string indexPage = "<!doctype html><html><body><p>jeu</p></body></html>\n";

void writeBaseline(const std::string& folder, int version) {
  writeFile(folder + "/game/index.html", indexPage);
  // Hash and size come from the very string written above, final newline included, so the manifest
  // keeps matching when indexPage is changed.
  writeFile(folder + "/baseline.json",
            "{\"schema\":1,\"version\":" + std::to_string(version) + ",\"name\":\"Essai\",\"files\":[{\"p\":\"index.html\",\"h\":\"" +
                sha256Hex(indexPage) + "\",\"s\":" + std::to_string(indexPage.size()) + "}]}");
}

int urlPort(const std::string& line) {
  const std::string head = "http://127.0.0.1:", tail = "/index.html\n";
  // The size test must come first: it keeps line.size() - tail.size() from wrapping below zero.
  // For port 8080 the line has 17 + 4 + 12 = 33 characters, and substr(17, 4) gives the digits.
  if (line.size() <= head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
      line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
    return -1;
  std::string digits = line.substr(head.size(), line.size() - head.size() - tail.size());
  // stoi alone would accept a sign, leading spaces or "80x" as 80.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

// homeUntouched() needs this folder, as is_empty throws on a path that does not exist.
LauncherSandbox::LauncherSandbox() { std::filesystem::create_directories(t / "home"); }

EnvChanges LauncherSandbox::env(const EnvChanges& more) const {
  // Proxy variables are listed in both spellings, since programs differ in which one they read.
  EnvChanges e = {"HOME=" + t / "home", "XDG_DATA_HOME", "TAMBLE_DATA_DIR", "TAMBLE_BROWSER", "PATH=" + t / "bin",
                  "DISPLAY", "WAYLAND_DISPLAY", "HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                  "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"};
  e.insert(e.end(), more.begin(), more.end());
  return e;
}

std::string LauncherSandbox::log(const std::string& dataDir) const {
  return slurp((dataDir.empty() ? t / "data" : dataDir) + "/tamblewick.log");
}

bool LauncherSandbox::homeUntouched() const { return std::filesystem::is_empty(t / "home"); }

Serving::Serving(const LauncherSandbox& s, std::vector<std::string> argv, const std::string& cwd,
                 const std::vector<std::string>& runAs)
    : sandbox_(s) {
  // argv must hold at least the program. The option goes in before runAs is put in front, while
  // the program is still at index 0: {L, -x} with runAs {su, bob} becomes su bob L -serve-only -x.
  argv.insert(argv.begin() + 1, "-serve-only");
  argv.insert(argv.begin(), runAs.begin(), runAs.end());
  child = Child(argv, s.env(), cwd);
  line = child.readLine();
  if (port() <= 0) {  // how it ended and its words are kept for seen()
    // SIGKILL cannot be caught, so a hung launcher does not hold up the wait. The constructor does
    // not throw for a missing address; a test has to look at port().
    const Outcome o = stop(SIGKILL);
    err_ = "status " + std::to_string(o.status) + ", signal " + std::to_string(o.signal) + "\n" + o.err;
  }
}

std::string Serving::url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }

Outcome Serving::stop(int sig) {
  if (!child.started()) return {};
  ::kill(child.pid(), sig);
  Outcome o = child.finish();
  // With an empty Child in place, a second stop(), such as the destructor's, returns early and
  // signals no process id that has since been reused.
  child = Child();
  return o;
}

std::string Serving::seen(const std::string& dataDir) const {
  std::string text = "address line: \"" + line + "\"";
  if (!err_.empty()) text += "\nended with " + err_;
  return text + "\ntamblewick.log:\n" + sandbox_.log(dataDir);
}

StatusRecord readStatusRecord(const std::string& body) {
  const Json j = Json::parse(body);
  StatusRecord r;
  r.state = j["state"].string();
  // Only error, contentName and notes may be absent; they then stay empty.
  if (j.has("error")) r.error = j["error"].string();
  r.currentVersion = j["currentVersion"].integer();
  r.contentReady = j["contentReady"].boolean();
  r.contentVersion = j["contentVersion"].integer();
  if (j.has("contentName")) r.contentName = j["contentName"].string();
  if (j.has("notes")) {
    for (const Json& n : j["notes"].array()) r.notes.push_back(n.string());
  }
  r.launcherReady = j["launcherReady"].boolean();
  r.launcherVersion = j["launcherVersion"].integer();
  r.progress = j["progress"].number();
  r.checked = j["checked"].integer();
  r.text = body;
  return r;
}

StatusRecord statusRecord(const std::string& statusUrl) {
  const Reply reply = httpGet(statusUrl);
  // A failed connection leaves status 0 and an empty status line, so it throws here too.
  if (reply.status != 200) throw std::runtime_error("status record: answer " + reply.statusLine);
  return readStatusRecord(reply.body);
}

StatusRecord statusAfterCheck(const std::string& statusUrl, const std::function<std::string()>& seen) {
  StatusRecord last;
  const Waited w = waitUntil(
      "a check to end in the status record at " + statusUrl,
      [&] {
        // Kept outside the lambda so that the failure text and the return value both use the
        // latest record polled.
        last = statusRecord(statusUrl);
        return last.checked != 0 && (last.state == "uptodate" || last.state == "error");
      },
      [&] { return "last record: " + last.text + (seen ? "\n" + seen() : ""); });
  if (!w) throw std::runtime_error(w.text);
  return last;
}

}  // namespace tw::testing
