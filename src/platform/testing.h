// Test support shared by the platform and app tests: stand-in programs (shell scripts) that
// record their arguments, children run with their output captured, scoped environment changes.
// Temporary folders and small files come from base/test_support.h.
#pragma once

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cerrno>
#include <string>
#include <vector>

#include "base/test_support.h"

extern char** environ;

namespace tw::testing {

inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Sets an environment variable for the scope (unset when `value` is null) and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ScopedEnv(const char* name, const std::string& value) : ScopedEnv(name, value.c_str()) {}
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1); else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

// A stand-in program that writes its arguments, each followed by a zero byte, to `record`,
// then runs `then` (shell text, e.g. "exec /bin/sleep 1", "exit 3"). It uses shell built-ins
// only, so it works with any PATH; name other programs by their full path.
inline void writeRecorder(const std::string& path, const std::string& record, const std::string& then = "") {
  writeFile(path,
            "#!/bin/sh\n"
            ": > '" + record + "'\n"
            "for a in \"$@\"; do printf '%s\\0' \"$a\" >> '" + record + "'; done\n" +
                then + "\n",
            0755);
}

// The arguments a recorder wrote; empty when it never ran.
inline std::vector<std::string> recordedArgs(const std::string& record) {
  std::vector<std::string> out;
  if (!exists(record)) return out;
  std::string data = slurp(record);
  size_t i = 0;
  while (i < data.size()) {
    size_t j = data.find('\0', i);
    if (j == std::string::npos) j = data.size();
    out.push_back(data.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// A program run by a test: its exit status (or the signal that ended it) and what it wrote.
struct Outcome {
  int status = -1;  // exit status; -1 when ended by a signal
  int signal = 0;
  std::string out, err;
};

// Environment changes for a child: NAME=VALUE sets, a bare NAME removes.
using EnvChanges = std::vector<std::string>;

// A started child: its pid, a pipe from its standard output, its standard error in a file.
struct Spawned {
  pid_t pid = -1;
  int outFd = -1;
  std::string errFile;
};

inline std::vector<std::string> childEnv(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& c : changes) {
    std::string name = c.substr(0, c.find('='));
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

// Starts argv[0] (a path) with the environment changed as asked, in `cwd` when not empty,
// standard input from the null device.
inline Spawned spawnProgram(const std::vector<std::string>& argv, const EnvChanges& changes = {},
                            const std::string& cwd = "", const std::string& errFile = "") {
  Spawned s;
  std::vector<std::string> env = childEnv(changes);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return s;
  s.errFile = errFile.empty() ? std::string("/dev/null") : errFile;
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int err = ::open(s.errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || err < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(fds[1], 1);
    ::dup2(err, 2);
    ::close(fds[0]);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  s.pid = pid;
  s.outFd = fds[0];
  return s;
}

// Reads standard output up to and including the first line feed (or its end).
inline std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// Waits for the child and gathers the rest of its output.
inline Outcome finish(Spawned& s, std::string alreadyRead = "") {
  Outcome o;
  o.out = std::move(alreadyRead) + readAll(s.outFd);
  ::close(s.outFd);
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  if (s.errFile != "/dev/null") o.err = slurp(s.errFile);
  return o;
}

// Runs a program to its end; `scratch` holds its standard error file.
inline Outcome runProgram(const std::vector<std::string>& argv, const EnvChanges& changes, const std::string& scratch,
                          const std::string& cwd = "") {
  Spawned s = spawnProgram(argv, changes, cwd, scratch + "/stderr.txt");
  return finish(s);
}

}  // namespace tw::testing
