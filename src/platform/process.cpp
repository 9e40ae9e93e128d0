/*
 * Starts child processes with posix_spawn and turns the way they end into a Result. A plain run
 * goes from a PATH search through the spawn to a blocking wait, with standard output on the null
 * device. The output-reading run skips the search, gives the child its own process group and a
 * pipe, and alternates between checking the child and draining the pipe until a deadline. Both
 * share the same spawn step and the same translation of wait status into text. A started child has
 * to be waited for once, or it stays behind as a zombie.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/text.h"
#include "base/unique_fd.h"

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

// stat follows symbolic links, so a link to a program counts. Folders are ruled out explicitly
// because their execute bit means they may be entered, and access alone would accept them.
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

using Clock = std::chrono::steady_clock;

// Where the child's output goes and how it is started.
struct SpawnSetup {
  int stdoutFd = -1;  // -1: the null device
  int stderrFd = -1;  // -1: the null device
  // A process group of its own, so that a hang is ended with everything it started.
  bool ownGroup = false;
  // A file written a moment ago may still be open for writing in a child of another thread
  // that has not reached its exec yet (ETXTBSY): that passes, so it is tried again until then.
  Clock::time_point retryBusyUntil{};
  // "NAME=VALUE" entries set over the launcher's environment (environmentWith).
  std::vector<std::string> setEnv{};
};

void redirect(FileActions& actions, int target, int fd) {
  if (fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions.fa, fd, target);
  } else {
    posix_spawn_file_actions_addopen(&actions.fa, target, "/dev/null", O_WRONLY, 0);
  }
}

Result<pid_t> spawn(const std::string& path, const std::vector<std::string>& args, const SpawnSetup& setup) {
  // envStore owns the strings that envp points into, so both must live, unchanged, until
  // posix_spawn has returned. With an empty setEnv, envp stays empty and the child gets environ
  // itself.
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (!setup.setEnv.empty()) {
    envStore = environmentWith(setup.setEnv);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }

  FileActions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  redirect(actions, 1, setup.stdoutFd);
  redirect(actions, 2, setup.stderrFd);

  SpawnAttr attr;
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals both survive an exec, so the child would inherit them. The mask is
  // emptied here and the signals listed below go back to their default action; each setting takes
  // effect only through its flag.
  posix_spawnattr_setsigmask(&attr.attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGPIPE, SIGALRM, SIGTERM, SIGUSR1, SIGUSR2, SIGCHLD})
    sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr.attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (setup.ownGroup) {
    // Group 0 makes the child the leader of a new group whose number is its own pid, which is what
    // lets outputOf signal the negated pid.
    posix_spawnattr_setpgroup(&attr.attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr.attr, flags);

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  int err;
  // Only a busy file is tried again, every 20 ms. The default retryBusyUntil is the clock's epoch,
  // already past, so callers that leave it unset get a single attempt.
  for (;;) {
    err = ::posix_spawn(&pid, path.c_str(), &actions.fa, &attr.attr, argv.data(), envp.empty() ? environ : envp.data());
    if (err != ETXTBSY || Clock::now() >= setup.retryBusyUntil) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // posix_spawn returns the error number itself, so the text comes from err and not from errno.
  if (err != 0) return Error{"fork/exec " + path + ": " + std::strerror(err)};
  return pid;
}

// How a child that was waited for ended: no error for exit status 0.
Result<void> endOf(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  }
  if (WIFSIGNALED(status)) return Error{"signal: " + signalName(WTERMSIG(status))};
  return Error{"exit status -1"};
}

// Whole seconds are shortened: 2000 gives "2 s", while 500 and 1500 give "500 ms" and "1500 ms".
std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

Result<int64_t> parseVersion(const std::string& out) {
  size_t end = out.size();
  while (end > 0 && (out[end - 1] == '\n' || out[end - 1] == '\r')) --end;
  // At most 18 digits are accepted, which always fit in int64_t, so stoll cannot overflow. For
  // "42\n", end is 2 and the first non-digit is also at 2, so it passes; for "-2" it is at 0,
  // before end, and the text is refused.
  if (end == 0 || end > 18 || out.find_first_not_of("0123456789") < end) return Error{"printed no version"};
  return static_cast<int64_t>(std::stoll(out.substr(0, end)));
}

}  // namespace

std::string environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

Result<std::string> lookPath(const std::string& name) {
  const std::string notFound = "exec: " + quoted(name) + ": executable file not found in $PATH";
  if (name.find('/') != std::string::npos) return name;
  if (name.empty()) return Error{notFound};
  const std::string path = environmentValue("PATH");
  if (path.empty()) return Error{notFound};
  for (std::string_view element : splitText(path, ':')) {
    const std::string dir = element.empty() ? "." : std::string(element);
    std::string candidate = dir + "/" + name;
    if (executableFile(candidate)) {
      // A relative match ends the search with an error, even when a later absolute folder holds
      // the same name.
      if (candidate.front() != '/')
        return Error{"exec: " + quoted(name) + ": cannot run executable found relative to current directory"};
      return candidate;
    }
  }
  return Error{notFound};
}

std::vector<std::string> environmentWith(const std::vector<std::string>& set) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  // Marks the entries of `set` already written. The first entry of a name is replaced where it
  // stands, and further duplicates of it in the environment are dropped.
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
  return spawn(path, args, SpawnSetup{.stderrFd = stderrFd, .setEnv = setEnv});
}

Result<void> waitProcess(pid_t pid) {
  int status = 0;
  // A signal handled by the launcher can interrupt the wait; the child is then still unreaped, so
  // the wait starts again.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return Error{std::string("wait: ") + std::strerror(errno)};
  }
  return endOf(status);
}

Result<void> runProcess(const std::vector<std::string>& args, int stderrFd, const std::vector<std::string>& setEnv) {
  if (args.empty()) return Error{"exec: no command"};
  auto path = lookPath(args[0]);
  if (!path) return path.error();
  auto pid = startProcess(*path, args, stderrFd, setEnv);
  if (!pid) return pid.error();
  return waitProcess(*pid);
}

Result<std::string> outputOf(const std::vector<std::string>& args, std::chrono::milliseconds limit, size_t keep) {
  if (args.empty()) return Error{"exec: no command"};
  // Taken before the spawn, so time spent retrying a busy file counts against the limit too.
  const auto deadline = Clock::now() + limit;
  int fds[2];
  if (::pipe(fds) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // dup2 in the child clears it on its copy
  auto pid = spawn(args[0], args, SpawnSetup{.stdoutFd = writeEnd.get(), .ownGroup = true, .retryBusyUntil = deadline});
  // The launcher's own copy of the write end must go, or the pipe would never report end of file
  // while this function reads it.
  writeEnd.reset();
  if (!pid) return pid.error();

  // Standard output until the program has ended and nothing more is waiting in the pipe (a
  // child it left behind may hold the pipe open); what is beyond `keep` is dropped.
  std::string out;
  int status = 0;
  bool ended = false, eof = false;
  // The child is checked before the pipe. Once its end has been seen, an empty poll afterwards
  // proves that nothing it wrote is left, so no output is lost.
  for (;;) {
    if (!ended) {
      pid_t w = ::waitpid(*pid, &status, WNOHANG);
      if (w == *pid) ended = true;
      if (w < 0 && errno != EINTR) return Error{std::string("waitpid: ") + std::strerror(errno)};
    }
    if (ended && eof) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    int ready = 0;
    if (!eof) {
      pollfd p{readEnd.get(), POLLIN, 0};
      // Waits are capped at 10 ms so that the child's end is noticed even when another process
      // keeps the pipe open. The added 1 makes up for the milliseconds being rounded down: 3 left
      // gives a wait of 4.
      ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 10)));
      if (ready < 0 && errno != EINTR) return Error{std::string("poll: ") + std::strerror(errno)};
    } else {
      // The child closed its output but still runs. Polling the pipe would return at once each
      // time, so a short sleep avoids a busy loop.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left.count() + 1, 5)));
    }
    if (ready > 0) {
      char buf[512];
      ssize_t got = ::read(readEnd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        eof = true;
        continue;
      }
      // The inner min keeps the subtraction from wrapping below zero. With keep 64 and 60 bytes
      // held, a read of 512 adds 4, and the next adds 0. Reading goes on regardless, so the child
      // does not block on a full pipe.
      out.append(buf, std::min(static_cast<size_t>(got), keep - std::min(keep, out.size())));
    } else if (ready == 0 && ended) {
      break;
    }
  }
  // The child has not been reaped yet, so its pid cannot have passed to another process. The group
  // is killed first, then the child itself, and the wait that follows removes the zombie.
  if (!ended) {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{"no answer within " + limitText(limit)};
  }
  // A failed exit status wins over output: whatever the program printed is dropped.
  if (auto end = endOf(status); !end) return end.error();
  return out;
}

Result<int64_t> programVersion(const std::string& path, std::chrono::milliseconds limit) {
  // What the launcher prints: at most this many bytes are kept.
  constexpr size_t versionOutputLimit = 64;
  // The kept size must stay above the 18 digits parseVersion accepts; otherwise an overlong number
  // could be cut down to one that looks valid.
  auto out = outputOf({path, "-version"}, limit, versionOutputLimit);
  if (!out) return out.error();
  return parseVersion(*out);
}

}  // namespace tw::platform
