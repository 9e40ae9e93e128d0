#include "base/program_version.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/unique_fd.h"

extern char** environ;

namespace tw {

namespace {

using Clock = std::chrono::steady_clock;

// What the launcher prints: at most this many bytes are kept.
constexpr size_t kMaxOutput = 64;

std::string limitText(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// Starts the program in a process group of its own, so that a hang is ended with everything it
// started. A file written a moment ago may still be open for writing in a child of another
// thread that has not reached its exec yet (ETXTBSY): that passes, so it is tried again.
Result<pid_t> spawn(const std::string& path, int outFd, Clock::time_point deadline) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::string arg0 = path, arg1 = "-version";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = -1;
  int err;
  for (;;) {
    err = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
    if (err != ETXTBSY || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return Error{std::string("exec: ") + std::strerror(err)};
  return pid;
}

Result<int64_t> parseVersion(const std::string& out) {
  size_t end = out.size();
  while (end > 0 && (out[end - 1] == '\n' || out[end - 1] == '\r')) --end;
  if (end == 0 || end > 18 || out.find_first_not_of("0123456789") < end) return Error{"printed no version"};
  return static_cast<int64_t>(std::stoll(out.substr(0, end)));
}

}  // namespace

Result<int64_t> programVersion(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  int fds[2];
  if (::pipe(fds) != 0) return Error{std::string("pipe: ") + std::strerror(errno)};
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);  // dup2 in the child clears it on its copy
  auto pid = spawn(path, writeEnd.get(), deadline);
  writeEnd.reset();
  if (!pid) return pid.error();

  // Standard output until the program has ended and nothing more is waiting in the pipe (a
  // child it left behind may hold the pipe open); what is beyond kMaxOutput is dropped.
  std::string out;
  int status = 0;
  bool ended = false, eof = false;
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
      ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 10)));
      if (ready < 0 && errno != EINTR) return Error{std::string("poll: ") + std::strerror(errno)};
    } else {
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
      out.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - std::min(kMaxOutput, out.size())));
    } else if (ready == 0 && ended) {
      break;
    }
  }
  if (!ended) {
    ::kill(-*pid, SIGKILL);
    ::kill(*pid, SIGKILL);
    while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Error{"no answer within " + limitText(limit)};
  }
  if (WIFSIGNALED(status)) return Error{"ended by signal " + std::to_string(WTERMSIG(status))};
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) return Error{"exit status " + std::to_string(WEXITSTATUS(status))};
  return parseVersion(out);
}

}  // namespace tw
