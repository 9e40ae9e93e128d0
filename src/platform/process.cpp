#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern char** environ;

namespace tw::platform {

namespace {

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string signalName(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
    default: return "signal " + std::to_string(sig);
  }
}

// RAII holders for the spawn attributes.
struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  const std::string notFound = "exec: " + quoted(name) + ": executable file not found in $PATH";
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return Error{notFound};
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  if (path.empty()) return Error{notFound};
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find(':', i);
    if (j == std::string_view::npos) j = path.size();
    std::string dir(path.substr(i, j - i));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    if (executableFile(candidate)) {
      if (candidate.front() != '/')
        return Error{"exec: " + quoted(name) + ": cannot run executable found relative to current directory"};
      return candidate;
    }
    i = j + 1;
  }
  return Error{notFound};
}

std::vector<std::string> environmentWith(const std::vector<std::string>& set) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  std::vector<bool> placed(set.size(), false);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry = *e;
    size_t k = 0;
    while (k < set.size() && nameOf(set[k]) != nameOf(entry)) ++k;
    if (k == set.size()) {
      out.emplace_back(entry);
    } else if (!placed[k]) {
      out.push_back(set[k]);
      placed[k] = true;
    }
  }
  for (size_t k = 0; k < set.size(); ++k)
    if (!placed[k]) out.push_back(set[k]);
  return out;
}

Result<pid_t> startProcess(const std::string& path, const std::vector<std::string>& args, int stderrFd,
                           const std::vector<std::string>& setEnv) {
  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions.fa, 1, "/dev/null", O_WRONLY, 0);
  if (stderrFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions.fa, stderrFd, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  }

  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (!setEnv.empty()) {
    envStore = environmentWith(setEnv);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  pid_t pid = 0;
  int err = ::posix_spawn(&pid, path.c_str(), &actions.fa, &attr.attr, argv.data(), envp.empty() ? environ : envp.data());
  if (err != 0) return Error{"fork/exec " + path + ": " + std::strerror(err)};
  return pid;
}

Result<void> waitProcess(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{std::string("wait: ") + std::strerror(errno)};
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) return Error{"signal: " + signalName(WTERMSIG(status))};
  return Error{"exit status -1"};
}

Result<void> runProcess(const std::vector<std::string>& args, int stderrFd, const std::vector<std::string>& setEnv) {
  if (args.empty()) return Error{"exec: no command"};
  auto path = lookPath(args[0]);
  if (!path) return path.error();
  auto pid = startProcess(*path, args, stderrFd, setEnv);
  if (!pid) return pid.error();
  return waitProcess(*pid);
}

}  // namespace tw::platform
