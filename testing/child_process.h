// Programs run by tests as real child processes: standard input on the null device, standard
// output and standard error captured, the environment changed for the child alone.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace tw::testing {

// Environment changes for a child: NAME=VALUE sets, a bare NAME removes.
using EnvChanges = std::vector<std::string>;

// How a child ended and what it wrote.
struct Outcome {
  int status = -1;  // exit status; -1 when ended by a signal or never started
  int signal = 0;
  std::string out, err;
};

// A started child. argv[0] is a path, or a name searched in the test's own PATH. When the
// child is still running at the end of the scope, it is killed and waited for.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const EnvChanges& env = {}, const std::string& cwd = "");
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }

  // Whether the child has not ended yet; does not wait.
  bool running();
  // Standard output up to and including the first line feed (or its end). What it read is
  // also part of finish()'s `out`.
  std::string readLine();
  // Reads both outputs to their ends and waits for the child.
  Outcome finish();

 private:
  pid_t pid_ = -1;
  bool ended_ = false;  // reaped by running(); waitStatus_ holds how
  int waitStatus_ = 0;
  UniqueFd out_, err_;
  std::string outSoFar_;
};

// Runs a program to its end.
Outcome runProgram(const std::vector<std::string>& argv, const EnvChanges& env = {}, const std::string& cwd = "");

}  // namespace tw::testing
