#pragma once

#include <string>
#include <vector>

#include "commons/xerror/error.h"

namespace tarvelo::immortal {

// Makes the file executable (0755) and starts it with args, detached: standard streams on the
// null device, the agent's environment and working directory, not waited for. A bare file
// name is taken from the working directory, never searched for on PATH.
Err RunDetached(std::string path, const std::vector<std::string>& args);

}  // namespace tarvelo::immortal
