#pragma once

#include <string>
#include <vector>

#include "commons/xerror/error.h"

namespace tarvelo::xproc {

// Starts the program at path with args (argument 0 is path) in a session of its own, its
// standard streams on the null device, inheriting the environment and working directory, and
// does not wait for it: the agent keeps no handle and leaves no zombie. The path is used as
// given (no search of PATH). Returns an error when the program could not be started.
// It forks and execs only; a short blocking call, fine on the loop.
Err StartDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace tarvelo::xproc
