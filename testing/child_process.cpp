/*
 * Starts a program with fork and execve and collects what it writes through two pipes. The
 * constructor resolves the program, builds the environment and hands the read ends to the object;
 * readLine() may then take lines early, and finish() drains the rest and reaps the child. A child
 * can be reaped only once, so running(), finish() and the destructor coordinate through pid_ and
 * ended_.
 */
#include "testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

extern char** environ;

namespace tw::testing {

namespace {

std::vector<std::string> childEnv(const EnvChanges& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  for (const auto& c : changes) {
    std::string name = c.substr(0, c.find('='));
    // Comparing through the equals sign keeps longer names: changing PATH leaves PATHS=x alone.
    // Erasing first also lets the last change to a name win.
    std::erase_if(env, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
    if (c.find('=') != std::string::npos) env.push_back(c);
  }
  return env;
}

// A name without a slash is looked up in the test's PATH; anything else is used as it is.
std::string programPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string_view::npos) j = dirs.size();
    std::string candidate = std::string(dirs.substr(i, j - i)) + "/" + name;
    struct stat st {};
    if (j > i && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    // The last entry has j at dirs.size(), so this steps past the end and stops the loop. Empty
    // entries are skipped by the j > i test.
    i = j + 1;
  }
  return name;
}

// The flag closes the originals at execve, while the copies dup2 makes on 1 and 2 lack it and stay
// open.
bool pipeCloexec(int fds[2]) {
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const EnvChanges& changes, const std::string& cwd) {
  if (argv.empty()) return;
  // Everything the child needs is made before the fork: after it, only system calls.
  const std::string program = programPath(argv[0]);
  std::vector<std::string> env = childEnv(changes);
  std::vector<char*> av, ev;
  for (const auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  for (const auto& e : env) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  int out[2], err[2];
  if (!pipeCloexec(out)) return;
  // The write ends stay local to the constructor: finish() sees end of file only when no process
  // still holds one.
  UniqueFd outRead(out[0]), outWrite(out[1]);
  if (!pipeCloexec(err)) return;
  UniqueFd errRead(err[0]), errWrite(err[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
    // This precedes execve, so a relative program path is resolved against cwd. Setup failures
    // show up as exit status 126 and a failed execve as 127, with started() still true.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), av.data(), ev.data());
    ::_exit(127);
  }
  if (pid < 0) return;
  pid_ = pid;
  out_ = std::move(outRead);
  err_ = std::move(errRead);
}

Child::~Child() {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      ended_(other.ended_),
      waitStatus_(other.waitStatus_),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)),
      outSoFar_(std::move(other.outSoFar_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held until now moves into a local, whose destructor kills and reaps it if still
    // running.
    Child gone(std::move(*this));
    pid_ = std::exchange(other.pid_, -1);
    ended_ = other.ended_;
    waitStatus_ = other.waitStatus_;
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
    outSoFar_ = std::move(other.outSoFar_);
  }
  return *this;
}

bool Child::running() {
  if (pid_ <= 0 || ended_) return false;
  pid_t r;
  while ((r = ::waitpid(pid_, &waitStatus_, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid_) ended_ = true;
  return !ended_;
}

std::string Child::readLine() {
  std::string line;
  char c;
  // Reading single bytes leaves everything after the line feed in the pipe for finish().
  while (out_ && ::read(out_.get(), &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  outSoFar_ += line;
  return line;
}

Outcome Child::finish() {
  Outcome o;
  if (pid_ <= 0) return o;
  o.out = std::move(outSoFar_);
  pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0) {
    // Waiting on both pipes keeps the child from blocking on one full pipe while the other is
    // read.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll skips negative descriptors.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  out_.reset();
  err_.reset();
  int status = waitStatus_;
  if (!ended_) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  // A second finish() now returns a default Outcome, and the destructor does nothing.
  pid_ = -1;
  ended_ = false;
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  return o;
}

Outcome runProgram(const std::vector<std::string>& argv, const EnvChanges& env, const std::string& cwd) {
  return Child(argv, env, cwd).finish();
}

}  // namespace tw::testing
