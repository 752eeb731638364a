#pragma once

// The one fork/exec of the agent, shared by the detached start and the watched child.

#include <sys/types.h>

#include <string>
#include <vector>

#include "commons/xerror/error.h"

namespace tarvelo::xproc {

// A failed system call of a start, with its errno: whoever starts a program can tell a program
// that cannot be run (ENOEXEC, EACCES) from a machine short of processes or descriptors.
class SystemError final : public ErrorValue {
 public:
  SystemError(std::string text, int code) : text_(std::move(text)), code_(code) {}
  std::string Text() const override { return text_; }
  int code() const { return code_; }

 private:
  std::string text_;
  int code_;
};

}  // namespace tarvelo::xproc

namespace tarvelo::xproc::detail {

struct ExecSpec {
  std::string program;  // as given to exec: no search of PATH; relative to dir when relative
  std::vector<std::string> args;
  const std::vector<std::string>* env = nullptr;  // "NAME=value"; null: the agent's own
  std::string dir;                                // "": the agent's working folder
  int stdio[3] = {-1, -1, -1};                    // descriptors for the child's 0, 1 and 2
  int parent_death_signal = 0;                    // 0: none
  bool new_process_group = false;                 // the child leads a process group of its own
  bool detach = false;                            // a new session in a grandchild that init adopts; no pid to watch
};

// Starts the program. Gives its pid (0 when detached), or "fork/exec <program>: <reason>"
// when it could not be started, exec failures included. Every other descriptor of the agent
// is closed in the child.
Result<pid_t> ForkExec(const ExecSpec& spec);

// "<what>: <reason of errno>", as a SystemError.
Err ErrnoError(const std::string& what, int err);

}  // namespace tarvelo::xproc::detail
