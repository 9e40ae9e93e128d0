// Fixtures for the launcher's tests: a small baseline game, one sandbox to run the launcher
// in, a launcher serving in it, the address line it prints and its update status record.
#pragma once

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "testing/child_process.h"
#include "testing/files.h"
#include "testing/stand_ins.h"

namespace tw::testing {

extern const std::string indexPage;

// folder/game/index.html and folder/baseline.json describing it (version `version`).
void writeBaseline(const std::string& folder, int version = 1);

// The port in "http://127.0.0.1:PORT/index.html\n"; -1 when the line is not of that form.
int urlPort(const std::string& line);

// A clean place to run the launcher: a test folder `t` with HOME inside it (t/home), nothing
// of the test's own environment that would steer the launcher (data folder, browser, proxy,
// display), and a PATH holding only stand-in dialog programs (`zenity`, `osascript`) in t/bin
// that record the dialog they were asked to show.
struct LauncherSandbox {
  TempDir t;
  DialogStandIns dialog{t / "bin", t.path()};
  LauncherSandbox();
  // The launcher's environment, with `more` applied last.
  EnvChanges env(const EnvChanges& more = {}) const;
  // Runs a program to its end in the sandbox.
  Outcome run(const std::vector<std::string>& argv) const { return runProgram(argv, env()); }
  // The run log in `dataDir` (t/data when empty); empty when there is none.
  std::string log(const std::string& dataDir = "") const;
  bool homeUntouched() const;
};

// A launcher started in serve-only mode in a sandbox: `argv` is the program and its options
// ("-serve-only" is added after the program), `runAs` a command put before it (running it as
// another user). The first line of its standard output is `line`. Interrupted and waited for
// at the end of the scope, unless stopped before.
class Serving {
 public:
  Serving(const LauncherSandbox& s, std::vector<std::string> argv, const std::string& cwd = "",
          const std::vector<std::string>& runAs = {});
  ~Serving() { stop(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  int port() const { return urlPort(line); }
  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;
  // Sends `sig` and waits for the end; the outcome of a launcher already stopped is empty.
  Outcome stop(int sig = SIGINT);
  // What the launcher showed so far, for a failure's message: its line, how it ended and its
  // standard error when it printed no address, and its run log in `dataDir`.
  std::string seen(const std::string& dataDir = "") const;

  Child child;
  std::string line;

 private:
  const LauncherSandbox& sandbox_;
  std::string err_;  // how a launcher that printed no address ended, and its standard error
};

// The update status record a launcher answers at /__update, read as JSON.
struct StatusRecord {
  std::string state, error, contentName;
  int64_t currentVersion = 0, contentVersion = 0, launcherVersion = 0, checked = 0;
  bool contentReady = false, launcherReady = false;
  double progress = 0;
  std::vector<std::string> notes;
  std::string text;  // the body as answered
};

// The record in `body`; throws when it is not JSON or lacks a field of the record.
StatusRecord readStatusRecord(const std::string& body);
// The record answered at `statusUrl` now.
StatusRecord statusRecord(const std::string& statusUrl);

// The record at `statusUrl` (a launcher's /__update) once a check has ended (state "uptodate"
// or "error" with a time of check). Throws after a bounded wait, with the last record and
// `seen()` (the launcher's log, say) in the text.
StatusRecord statusAfterCheck(const std::string& statusUrl, const std::function<std::string()>& seen = {});

}  // namespace tw::testing
