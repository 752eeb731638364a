#pragma once

// The one fork/exec of the agent, shared by the detached start and the watched child.

#include <sys/types.h>

#include <string>
#include <vector>

#include "commons/xerror/error.h"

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

// "<what>: <reason of errno>".
Err ErrnoError(const std::string& what, int err);

}  // namespace tarvelo::xproc::detail
